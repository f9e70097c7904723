// Daemon contact: connects to the first-level daemons, sends each its start
// block and collects the replies.
#pragma once

#include "pm_tables.h"

// Reaches the n first-level daemons of a job of procs tasks.  Returns 0 or
// a positive status when every daemon answered, negative on failure.
int pm_contact(int procs, int n, pm_node *nodes);
