// The daemon's event loop and message routing, the relay to the child
// daemons, the tasks' stream relay, the signal handlers and socket buffers,
// the task exit collection and the heartbeat.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>

#include "pm_jobd.h"
#include "pm_jobd_start_block.h"
#include "pm_jobd_tasks.h"
#include "pm_tables.h"

// ---- fixed waits -------------------------------------------------------------
// How long the rest of a frame that a task began to write may take.
constexpr int JOBD_TASK_FRAME_WAIT_MS = 10000;
// The largest payload a task may send in one frame.
constexpr int JOBD_TASK_FRAME_MAX = 16 * 1024 * 1024;
// Frames of the parent handled in one pass at most.
constexpr int JOBD_PARENT_BATCH = 64;
// Standard input queued for the tasks above which the parent is not read.
constexpr size_t JOBD_STDIN_HIGH_WATER = 64 * 1024 * 1024;
// Frames queued for the child daemons and the tasks' control pipes above
// which the parent is not read.
constexpr size_t JOBD_OUT_HIGH_WATER = 64 * 1024 * 1024;
// How long tasks told to end get before their process groups are killed.
constexpr int JOBD_TASK_END_GRACE_MS = 5000;
// With MP_S_NOCLDSTOP the debugger stop gets no stop notifications: it looks
// for the stopped tasks at this interval.
constexpr int JOBD_NOCLDSTOP_RECHECK_MS = 50;
// How long the daemon relays the output of a task whose program could not
// be started before it ends.
constexpr int JOBD_EXEC_FAIL_DRAIN_MS = 2000;

// ---- the child daemons ---------------------------------------------------------
// (defined by the fan-out)
extern int nextSpawn;        // number of child daemons
extern int *master_exited;   // per child (tMap order): its connection ended
// Tells every child daemon still connected to end; 1 when a send failed.
int jobd_exit_children();
// The daemon entry of child daemon j (tMap order).
pm_master *jobd_child(int j);

// Relays one framed message to the first count child daemons (tMap order)
// whose connection has not ended; dest SSM_EACH_CHILD sends each child its
// own task id.  A failed write reports message 655 and ends the daemon.
void forward_SSM_msg(int count, const void *data, int len, int type, int srce, int dest);

// ---- the event loop ------------------------------------------------------------
extern int tasks_done;        // every task reaped with its three pipes closed
extern int children_done;     // no child daemon, or every one has ended
extern int children_ended;    // child daemon connections at end of file
extern int prof_index;        // task whose profile request is pending, -1 none
extern int last_signal;       // signal of the last signal request
extern int child_version;     // library version a task reported last

// Runs one job step's event loop from task creation on; returns when every
// task was reaped with all its pipes closed and every child daemon ended,
// after every exit code was sent.  Fatal conditions end the daemon.
void jobd_event_loop();

// Reads one frame from a task's control pipe (non-blocking): the rest of a
// frame begun is awaited up to JOBD_TASK_FRAME_WAIT_MS.  Returns 0, -1 at
// end of file, 1 for a read error or a truncated frame, 3 for a header
// whose length is below 12 or whose payload passes JOBD_TASK_FRAME_MAX.
int jobd_read_task_frame(int fd, char **data, int *len, int *type, int *srce, int *dest);

// ---- stream relay --------------------------------------------------------------
extern int stdin_pending;     // some task has queued input or a pending end
void jobd_relay_stdout(int i);
void jobd_relay_stderr(int i);
void jobd_handle_stdin();     // SSM_STDIN in SSM_read_buf
void jobd_handle_eof();       // SSM_EOF
void jobd_drain_stdin();      // one queued piece per task, pending ends
void jobd_free_stdin_queue(task_info_t *t);
bool jobd_stdin_full();       // queued input is above JOBD_STDIN_HIGH_WATER
int jobd_log_buf(const unsigned char *data, int len, int stream, int taskid);

// ---- signals and socket buffers ----------------------------------------------
extern int stdin_timeout;     // seconds (MP_S_STDIN_TIMEOUT, default 2)
extern volatile sig_atomic_t jobd_sigchld_seen, jobd_termsig_seen, jobd_sigpipe_seen;
extern struct sigaction jobd_chld_action;       // with SA_NOCLDSTOP
extern struct sigaction jobd_chld_stop_action;  // without it (debugger stop)

// Sizes the connection's buffers and reads the standard-input time-out.
void jobd_set_socket_buffers();
int jobd_sndbuf_size(int mss, int masters);
int jobd_rcvbuf_size(int mss, int current);
// Installs the child, termination and SIGPIPE handlers and the signal pipe.
void jobd_setup_signals();
void set_termsig(const struct sigaction *action);
void sigact_err();
// The handlers: each records its signal and wakes the signal pipe.
void pm_jobdhandler(int sig);
void pm_termhandler(int sig);
void pm_just_catch_hndlr(int sig);
// Set by a termination signal: the time (jobd_now_ms) by which the daemon
// ends even when its tasks' output cannot leave; 0 while none came.
extern long long jobd_end_deadline_ms;
long long jobd_now_ms();
// Read end of the signal pipe: every wait of the daemon watches it.
int jobd_signal_fd();
// Does the work of the signals recorded since the last call: a termination
// signal continues and ends the started tasks (no further step), or ends
// the daemon when none was started.
void jobd_handle_signals();
// Waits until fd is readable (1), the time-out passed (0) or poll failed
// (-1), handling recorded signals meanwhile; timeout_ms -1 waits without end.
int jobd_wait_for_input(int fd, int timeout_ms);
// The termination signals blocked while one message is handled.
void jobd_termsig_set(sigset_t *set);
void jobd_block_termsigs(bool block);
// Sends sig to task entry i by the daemon's rule: to its message-passing
// process when it reported one of its own process group, else to the
// process group forked_pid (nothing while -1).  Returns kill's result, or 0
// when the task has no process.
int jobd_signal_task(int i, int sig);
// SIGTERM to a task by the daemon's rule and to its process group.
void jobd_terminate_task(int i);

// ---- task exits ----------------------------------------------------------------
extern int num_stopped;       // tasks counted during the debugger stop
extern int prichild;          // pid of the priority adjuster, -1 none
// The exit code of a wait status: -s for a signal or a stop, c for an exit
// code up to 128, 128 - c above.
int jobd_exit_code(int status);
// The 72-byte resource-use record: 18 host-order 32-bit words.
void jobd_pack_rusage(const struct rusage *ru, unsigned char out[SSM_ACCOUNTING_PAYLOAD]);
int jobd_task_index_of_pid(int pid);
// Index of the entry serving task id, -1 when this daemon does not serve it.
int jobd_task_index_of_id(int taskid);
// Reaps every ended child (counting stops during the debugger stop).
void jobd_collect_exits();
// Sends the codes that end the job (1 or negative) of tasks whose output
// streams are closed; and, at the step end, every code not yet sent.
void jobd_send_early_exits();
void jobd_send_remaining_exits();
// Ends every started task that was not reaped: SIGTERM to its process
// group, then SIGKILL to the groups still there after the grace time.
void jobd_end_started_tasks();

// ---- heartbeat -----------------------------------------------------------------
extern int pulse_interval;          // seconds, 0 without heartbeat
extern int select_timeout_set;      // 0: the wait has no time-out
extern struct timeval select_timeout;
void jobd_pulse_setup();            // at every step after task creation
void jobd_pulse_check();            // after every wait that did not fail
void jobd_pulse_parent_readable();  // descriptor 0 readable: the launcher reacts
void jobd_pulse_received();         // SSM_PULSE from the launcher
void jobd_pulse_next_timeout(int wait_rc);
