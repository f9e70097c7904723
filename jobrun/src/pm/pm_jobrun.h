// The launcher's start-up and job-step driver: prepares the process, records
// what a later restart needs, parses the settings, allocates the per-task
// tables, reaches the daemons and runs the job steps until the job ends.
#pragma once

#include <csignal>
#include <cstdint>

#include "pm_contact.h"  // pm_terminate (shared with the contact): the waiting phase gives up

// ---- launcher state ---------------------------------------------------------
constexpr int PM_PROGRAM_NAME_MAX = 255;  // characters of mp_program_name
constexpr int PM_RESTART_NAME_MAX = 63;   // characters of a restart file name

extern char mp_program_name[PM_PROGRAM_NAME_MAX + 1];
extern int mp_program_name_supplied;  // 1: the program was jobrun's first argument

extern int saved_argc;       // argument count at start
extern char *saved_argv;     // every argument as typed, joined with blanks
extern char **saved_argv_copy;  // the argument vector as typed (null-terminated)

extern int ckpt_ev_set;      // checkpointing enabled
extern int rum;              // running under the checkpoint/restart product
extern int32_t revive_jobid; // REVIVE_JOBID when rum is set
extern int stdin_is_pipe;
extern int stdout_is_pipe;

// Process id when the restart files were named, and their names (empty
// unless they were named).
extern int jobrun_pid;
extern char jobrun_datfile[PM_RESTART_NAME_MAX + 1];
extern char jobrun_mapfile[PM_RESTART_NAME_MAX + 1];
extern char jobrun_hfile[PM_RESTART_NAME_MAX + 1];
extern char jobrun_jcffile[PM_RESTART_NAME_MAX + 1];
extern char jobrun_envfile[PM_RESTART_NAME_MAX + 1];

extern int max_errcode;      // the job's exit code over all job steps
extern volatile sig_atomic_t pm_respond_flag;  // 1 while the run loop runs
extern int load_wtab;        // 1: the daemons load the switch window tables

// ---- entry points -------------------------------------------------------------
// main of jobrun; ends the process through pm_exit (or exit where fixed).
int pm_jobrun_main(int argc, char **argv, char **envp);

// Allocates the nodes and reaches the daemons.  Returns 0 or a positive
// status when the daemons are ready for a command line, negative on failure.
int pm_mgr_init(int *argc, char **argv, char **envp);

// The job-step loop: command line, debugger start, run loop, until the
// job ends (through pm_exit).
[[noreturn]] void pm_job_steps(int argc, char **argv);

// The text s quoted for a POSIX shell so that it is taken literally: in
// single quotes, each single quote inside written as '\''.  Heap text.
char *pm_shell_quote(const char *s);

// Writes the environment script to path: "#!/bin/ksh", one export line per
// environment string, a cd to the working directory and the command line
// given to the script.  Returns 0, or the errno of the failure.
int pm_write_envfile(const char *path, char **env);

// ---- provided by other modules of the launcher ---------------------------------
// The signal policy: installs the handlers; 0 or the negative result of the
// first failed system call.
int pm_set_mgr_handle();
extern volatile sig_atomic_t heard_int;  // interrupts heard since the last reset
// The common handler: records the signal (and ends the process at the
// fifth interrupt); the work is done by pm_handle_signals.
void pm_mgr_handle(int sig);
// SIGHUP: removes the attach file, then the default action.
void pm_hangup_handle(int sig);
// The read end of the self-pipe the handler writes to (-1 before the
// handlers are installed): a wait that watches it calls pm_handle_signals
// when it is readable.
int pm_signal_fd();
// Does the work of every recorded signal, in the order they arrived.
void pm_handle_signals();
extern sigset_t stopsigset;  // SIGTSTP and SIGCONT
extern sigset_t contsigset;  // SIGCONT

// Shutdown and exit: the process exit status is the low 8 bits of status.
[[noreturn]] void pm_exit(int status);
