// pm_tasklib: a task's side of the requests its message-passing library
// makes to jobrun, through its daemon, over the pipes MP_PIPE_OUT (frames
// to the daemon) and MP_PIPE_IN (frames from it).  Every request goes to
// the launcher (destination -1); the waiting calls block until the
// launcher's answer arrives and skip any other frame meanwhile.
//
// All calls return 0, or -1 when the pipes are missing or broken.
#pragma once

// Reads MP_CHILD, MP_PIPE_IN and MP_PIPE_OUT; called by every other call.
int pm_tl_init(void);
int pm_tl_task(void);  // the task id (MP_CHILD), -1 when unknown

// Standard output: only task t's, ordered (task by task), unordered.
int pm_tl_outmode_single(int t);
int pm_tl_outmode_ordered(void);
int pm_tl_outmode_unordered(void);
// The launcher's mode of stream k (0 stdin, 1 stdout, 2 stderr) in *mode.
int pm_tl_outmode_query(int k, int *mode);

// Flush barrier: standard output is flushed, then the call returns when
// every task has asked.
int pm_tl_flush(void);
// Synchronisation barrier.
int pm_tl_sync(void);
// Asks the launcher to end every task with code v (no answer).
int pm_tl_stopall(int v);
// Exit barrier and finalize barrier.
int pm_tl_exit_barrier(void);
int pm_tl_finalize(void);
// Connect barrier: the n task ids this task could not reach.
int pm_tl_connect(int n, const int *ids);
// Reports to the task's daemon the pid its library runs under
// (SSM_CHILD_PID): text is the 32-byte record's text, NULL for the
// caller's own pid.
int pm_tl_report_pid(const char *text);
