// The launcher's run loop: relays standard input and the tasks' output and
// requests until the job step ends.  Also the output buffers of the tasks,
// the response counters with their barriers, the heartbeat watch and the
// job-wide termination request.
#pragma once

#include <csignal>
#include <cstdint>

#include "pm_tables.h"

// ---- run-loop state (reset at the start of every step) ----------------------
extern int io_mode[3];      // [0] stdin (-1 all, -9 none, n), [1] stdout (-3, -2, n), [2] stderr -3
extern int activeStdin;     // 1 until end of file or a read error on descriptor 0
extern int stdin_reads;     // standard-input reads made (kept across steps)
extern int step_errcode;    // the step's exit code
extern volatile sig_atomic_t shutdown_sent;  // the job-wide termination was sent
extern int mp_stopall_flag; // a task asked to stop all tasks

// Shared with the signal policy, which owns them (defaults here until it
// exists): the acknowledged signal still waiting for its acknowledgements
// (-1 none) and whether a stop request waits for them.
extern volatile sig_atomic_t signal_sent;
extern volatile sig_atomic_t mp_waiting_for_stop;

// A descriptor the run loop also waits on (the signal policy's self-pipe;
// -1 none) and the routine it runs when that descriptor is readable.  A
// non-zero result of the routine ends the run loop with that result.
extern int pm_respond_wake_fd;
extern int (*pm_respond_wake)(void);

// Runs one job step.  0: the step or the partition ended; 1: an error was
// reported; -1: a daemon was lost with unreported tasks or memory ran out;
// other values come from the output buffering or a failed answer.
int pm_respond();

// Ends the step's output, frees the step's tables and folds the step code
// into max_errcode.  Does its work once per step; returns 0.
int pm_respond_cleanup(int count);

// An error was reported (at level ERROR) and the run loop goes on: the job
// ends with a status of at least 1, whatever the tasks' codes.
void pm_respond_error_reported(void);

// ---- exit codes --------------------------------------------------------------
constexpr int32_t PM_NO_VALUE = INT32_MIN;  // "none" in a counter's value

// The kept code after a task reported code (kept is PM_NO_VALUE at first):
// the highest non-negative code, except that a negative code reported while
// the kept code is 0 or none is kept for good.
int32_t pm_keep_exit_code(int32_t kept, int32_t code);
// The step code of a kept code: the code, or 128 minus it when negative.
int pm_step_code(int32_t kept);
// The job code after a step ended with step code s.
int pm_fold_job_code(int job, int s);

// ---- output buffers -------------------------------------------------------------
constexpr int PM_IOBUF_SIZE = 8192;  // bytes per task and stream, NUL included
constexpr int PM_STREAM_STDOUT = 1;
constexpr int PM_STREAM_STDERR = 2;

// Where the buffers are written (descriptors 1 and 2; tests replace them).
extern int pm_io_fd[3];

// Prepares the buffers of a step with count tasks (allocated on first use).
void pm_io_begin(int count);
// Writes every task's buffers (standard output in task order, then standard
// error), partial lines unchanged, and frees them.  Safe to call again.
void pm_io_end(void);
// Sets every task's line-start flag on both streams.
void pm_io_set_heard_nl(void);
// Appends one output piece of task on stream (1 or 2) by mode.  0, or 1
// after an error message.
int pm_buffer_io(int stream, int count, int mode[], const char *bytes, int len, int task);
// Writes the task's buffered bytes of stream and empties the buffer.
void pm_flush_iobuf(int task, int stream);
// Writes every task's buffer of stream in task order.
void pm_flush_all(int stream);
// Holding (on, in the run loop): the bytes due for writing are kept in one
// output block, in order, until pm_io_write_held (end of a pass) or until
// the block is full; off: written at the end of every call.  Turning it off
// writes what is held.
void pm_io_hold(int on);
void pm_io_write_held(void);
// Writes n bytes to descriptor fd completely (partial writes, EINTR and
// EAGAIN are waited out).  0, or the errno of the failure.
int pm_write_out(int fd, const char *p, int n);

// Output commands: subcode 0 (task t only), 1 (ordered), 2 (unordered).
void pm_io_single(int t);
void pm_io_ordered(void);
void pm_io_unordered(void);
// The 23-byte answer to a mode query of stream k (out: 23 bytes).
void pm_io_query_answer(int k, char out[23]);

// ---- response counters ------------------------------------------------------------
struct ResponseCounter {
  int32_t expected;
  int32_t received;  // 0: no cycle open
  int32_t value;     // PM_NO_VALUE: none
  int32_t flags[PM_MAX_TASKS];
};

extern ResponseCounter flush_r, sync_r, exit_r, connect_r, finalizeReq_r, exited_r, ack_r, chkptDone_r;

int pm_reset(ResponseCounter *c, const int live[], int count);
int pm_error_update(ResponseCounter *c, int count, const int live[], int index);
// Counts a request from entry index.  1: the cycle completed (closed now);
// 0: counted or repeated, not complete; -1: ignored (out of range or not live).
int pm_count_request(ResponseCounter *c, const int live[], int count, int index);
// 1 when the cycle is open and every live entry has answered.
int pm_all_live_answered(const ResponseCounter *c, const int live[], int count);

// The per-step connect data, heartbeat tables and branch map.
void pm_counters_begin(int count);
void pm_counters_end(void);
// The first-level daemon entry whose branch serves task t (-1 when none).
int pm_branch_of_task(int t);
// Whether the branch of first-level entry e still serves a live task.
int pm_branch_has_live(int e);
// Broadcast to the live tasks through every active first-level daemon whose
// branch serves one.  0, or the first failed send's result.
int pm_respond_broadcast(const void *data, int len, int type);

// Release actions and requests.  Each returns 0, or the run loop's result.
int pm_barrier_request(ResponseCounter *c, int task, int type);
int pm_connect_request(int task, const char *payload, int len);
int pm_ack_received(int entry, const char *payload, int len);
int pm_pulse_received(int entry, int srce);
void analyze_connect_data(void);
int pm_check_status(void);
int pm_shutdown_job(void);
// After tasks ended: releases every open task barrier that the remaining
// live tasks have all reached.  0, or the run loop's result.
int pm_recheck_barriers(void);

// 1 when some task of the step was lost without reporting its exit.
extern int pm_lost_unreported;
// Marks the tasks of first-level entry e's branch lost: counted as exited,
// not live, state 6.  Returns how many of them had not reported.
int pm_mark_branch_lost(int e);

// ---- shutdown -----------------------------------------------------------------------
// Sends SSM_JOBD_EXIT to every active first-level daemon, marks it inactive
// and its tasks ended, and closes its connection.  Returns 0.
int pm_remote_shutdown(void);
