// The daemon's task table: one entry per task this daemon serves, in the
// order of its TASKS record, kept for the daemon's whole life and reused by
// every job step.  Also the job-step loop, the command line, task creation
// and the task child's set-up that fill it.
#pragma once

#include <cstdint>
#include <cstdio>

#include "pm_jobd.h"

// One piece of standard input waiting to be written to a task's pipe.
struct stdin_chunk {
  stdin_chunk *next;
  char *data;  // heap copy of the bytes
  int len;     // number of bytes in data
  int done;    // bytes of data already written
};

// A pipe: end 0 is read, end 1 is written; -1 while not open.
struct task_info {
  int taskid;
  int argc;        // words of the task's command
  char **argv;     // NULL-terminated argument vector (heap)
  char *cmd_str;   // heap copy of the command text until the attach data went out
  int env_count;   // TASK_ENV items
  char **env;      // NAME=value items
  int stdin_pipe[2];           // task reads 0, daemon writes 1
  int stdout_pipe[2];          // daemon reads 0, task's descriptor 1
  int stderr_pipe[2];          // daemon reads 0, task's descriptor 2
  int to_task_pipe[2];         // framed messages to the task: task reads 0 (MP_PIPE_IN)
  int from_task_pipe[2];       // framed messages from the task: task writes 1 (MP_PIPE_OUT)
  int ckpt_to_task_pipe[2];    // checkpointing only: task reads 0 (MP_I_CKPT_PIPE_IN)
  int ckpt_from_task_pipe[2];  // checkpointing only: task writes 1 (MP_I_CKPT_PIPE_OUT)
  int forked_pid;       // pid from fork, also the task's process group; -1 before
  int msg_passing_pid;  // pid reported by the task; -1 until then and after its end
  int attach_ppid;      // third number of the attach data
  int started;          // 1 once the daemon-side set-up of the task is done
  int not_stopped;      // 1 at step start; 0 once the debugger stop counted it
  int stdin_open, stdout_open, stderr_open, cntl_open;  // daemon still uses that pipe
  int err_data;         // the task's exit code as reported
  int exited;           // the task was reaped
  int exit_sent;        // its exit code was sent
  int ckpt_ok;
  int restart_done;
  int stdin_eof_pending;  // end of standard input to pass on once the queue is empty
  stdin_chunk *stdin_queue;
  stdin_chunk *stdin_queue_tail;
  int ckpt_ready;
  int ending;           // told to end on the daemon's way out, leader not reaped yet
};
typedef struct task_info task_info_t;

// ---- the table -------------------------------------------------------------
extern int num_tasks;              // entries of task_info
extern task_info_t *task_info;     // the tasks this daemon serves

// Allocates the table for count tasks with every descriptor -1 and the
// per-step state reset (used by the TASKS record reader).
void jobd_alloc_task_table(int count);

// Signalling a task (jobd_signal_task) is the signal module's, in pm_jobd_loop.h.

// ---- job-step state (newjob, mpmd and revive_ckpt_enabled: the start block) ----
extern int cmd_strings_read;  // MPMD lines stored in this step
extern int command_read;      // the step's command is complete
extern int cmd_taskid;        // task id of the last MPMD line
extern int my_index;          // entry of the last MPMD line; in a task child its own entry
extern int putargs_taskid;    // task id shown in pm_putargs's log line
extern int debug_stop_reqd;   // 1: start the tasks stopped for a debugger
extern int debug_read;        // the step's debugger choice has arrived
extern int continue_select;   // 1: the event loop has work in this step

// Runs the job steps from the first command line on; never returns.  Each
// step: reset, command wait, relay to the child daemons, debugger choice,
// task creation, the event loop, the step end.
[[noreturn]] void jobd_job_steps();

// Start of a step: resets every task's per-step state.
void jobd_step_reset();

// Waits for the step's command line (and the debugger choice) on descriptor 0.
void jobd_read_command();
void jobd_read_debug_choice();

// Stores one SSM_CMD_STR payload (NUL-terminated text).  Returns 0, or -1
// when an MPMD line is malformed or names a task this daemon does not serve.
int jobd_store_command(const char *text);

// Closes the step: every pipe end still held is closed.  The caller (the
// event loop) has sent every exit code.
void jobd_close_task_pipes();

// Passes the step's command on to the child daemons.
void jobd_relay_command();

// Splits text into words (blank separated; a word opening with a double or
// single quote runs to the matching quote) into a new NULL-terminated heap
// vector.  Exits through the out-of-memory rule when memory runs out.
void pm_putargs(int *argc, char ***argv, const char *text);

// Splits an MPMD line "TASKID id text": stores the id and points *text at
// the command text.  Returns 0, or -1 when the line does not have this form.
int jobd_split_taskid_line(const char *line, int *taskid, const char **text);

// ---- task creation -----------------------------------------------------------
// Creates the step's pipes and tasks, sends the attach data, waits for the
// go-ahead and makes the last set-up steps before the event loop.
void jobd_create_tasks();

// Frees a task's argument vector.
void jobd_free_args(task_info_t *t);

// The attach data text of entry t: "%d\n%d\n%d\n%s\n" (task id, forked pid,
// attach ppid, command text).  Returns a heap text.
char *jobd_attach_text(const task_info_t *t);

// ---- the task child --------------------------------------------------------------
// The set-up of a forked task up to the execution of its program; never
// returns (a failed step exits with status 255).
[[noreturn]] void jobd_task_child();

// The limits a task child gets as root: each soft limit (the all-ones value
// is infinite) becomes the hard one when infinite, else is scaled by 1024
// for fsize, data, stack and rss (saturating) or raised from 0 to 1073740800
// for core; *warn is set when the result passes a finite hard limit (the
// inherited limits then stay).
void jobd_task_limit(int resource, bool scaled, uint64_t soft, uint64_t hard, uint64_t *out, bool *warn);
void get_and_set_limits(const char *user);
void log_limits(FILE *log);

// MP_COMMON_TASKS of entry index: "0" when the daemon serves one task, else
// the number of the other tasks, then ":" and each other task id.  Heap text.
char *jobd_common_tasks(int index);

// Name and value of a TASK_ENV item "NAME=value ..." (the value ends at the
// first blank).  Returns 0, or -1 when the item has no "=" or no name.
int jobd_task_env_item(const char *item, char *name, int name_size, char *value, int value_size);

// The relay to the child daemons (forward_SSM_msg), the event loop and the
// heartbeat set-up that a step runs are declared in pm_jobd_loop.h.
