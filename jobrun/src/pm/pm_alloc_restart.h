// The restart data of a host-list allocation under checkpointing.
#pragma once

// Writes the restart data file and the hosts file of the allocation (both
// at their predictable /tmp names, created new and private).  Returns 0, or
// -1 after message 768.
int pm_write_hostlist_restart_data(int nprocs);

// Creates path (never an existing file or a link, mode 0600) and writes
// text into it.  Returns 0, or -1 after message 768.
int pm_write_new_file(const char *path, const char *text, int len);
