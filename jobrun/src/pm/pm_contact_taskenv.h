// The TASK_ENV line of the start block: per task that a daemon serves, the
// settings the daemon cannot work out alone (network addresses or switch
// windows of the messaging layers, the I/O task list, the device number).
#pragma once

#include "pm_tables.h"

// The start block text that the contact sends (growable: text, allocated
// size, length; see strappend).
extern char *env_buf;
extern int env_bsize;
extern int env_strlen;
// The highest non-fatal status met while the start block is built and sent.
extern int max_err;
// The daemon service port (network byte order).
extern int mainport;
// The job key, and the official name of the launcher's host (heap text).
extern int jobid;
extern char *homenodename;

// Appends the TASK_ENV line of daemon entry master_info[entry] to the growable
// text (buffer, size, length).  Returns 0 at once when the daemon serves no
// task; -1 after message 547 when a task's part cannot be appended; else the
// result of appending the final newline (which also raises max_err).
int build_taskenv_str(int entry, pm_node *nodes, const char *io_task_list, char **buffer, int *size,
                      int *length);
