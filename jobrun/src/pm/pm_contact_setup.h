// The start block: the records every daemon that jobrun contacts receives
// (identity, settings, the whole environment, the daemon list).
#pragma once

#include "pm_tables.h"

// Builds the start block for procs tasks from the task table and the
// environment.  Returns 0, or a negative value after a message.
int pm_contact_setup(int procs, pm_node *nodes, char **envp);
