// The restart data of a host-list allocation under checkpointing.
#pragma once

// Writes the restart data file and the hosts file of the allocation (both
// at their predictable /tmp names, created new and private).  Returns 0, or
// -1 after message 768.
int pm_write_hostlist_restart_data(int nprocs);
