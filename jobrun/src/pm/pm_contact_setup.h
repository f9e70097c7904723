// The start block: the records every daemon that jobrun contacts receives
// (identity, settings, the whole environment, the daemon list).  The text
// itself (env_buf, env_bsize, env_strlen), max_err, mainport, jobid and
// homenodename are declared in pm_contact_taskenv.h, since the contact of
// both programs reads them.
#pragma once

#include "pm_contact_taskenv.h"
#include "pm_tables.h"

// Launcher state set while the block is built.
extern char *save_cwd;      // heap copy of the working directory
extern char *suff_jobd;     // scheduler jobs: the daemon program the scheduler starts
extern int ib_instances;    // queue-pair instances (MP_SYNC_QP)

// The version the block announces.
constexpr int PM_START_BLOCK_VERSION = 5100;

// The MP_ names the environment check knows.
extern const char *const mpi_env_vars[];
extern const int mpi_env_vars_count;

// Builds the common part of the start block for procs tasks from the task
// table and the process environment, settles how the daemons are reached
// (mainport or suff_jobd), completes the address texts and builds the daemon
// tables.  The environment records are taken from the process environment
// as it is once MP_ISATTY_STDIN/STDOUT/STDERR were put into it; envp is not
// read.  Returns 0, a positive status when a non-fatal step failed, or a
// negative value after a message.
int pm_contact_setup(int procs, pm_node *nodes, char **envp);

// Checks an MP_JOBDSUFFIX value: only letters, digits, '.', '_' and '-',
// and no leading '-' (it is appended to a service name and a program path).
bool pm_jobdsuffix_ok(const char *suffix);
