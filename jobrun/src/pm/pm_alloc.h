// Node allocation: which host runs each task, from a host list file or
// from the batch scheduler (pm_alloc_dk.h), the task table's rebuilding and
// the job key.
#pragma once

#include <cstdio>

#include "pm_tables.h"

// Allocation modes.
enum : int {
  PM_ALLOC_NONE = -1,       // no way to allocate
  PM_ALLOC_HOSTLIST = 0,    // host list only
  PM_ALLOC_SCHEDULER = 1,   // scheduler only
  PM_ALLOC_HANDED_OVER = 2  // host list (names or a pool) handed to the scheduler
};

extern int alloc_mode;
extern int interactive_dk;  // 1 for an interactive scheduler job
extern int pm_pools_used;   // 1 when the host list named a scheduler pool

// Allocates a host to every task.  May change *nprocs (scheduler jobs).
// Returns 0, or -1 after a message.
int pm_alloc(int *nprocs);

// Reads the host list for nprocs tasks into nodes.  Returns the number of
// tasks that received a host, -1 after a message, or a resolver's negative
// status.
int pm_read_hostfile(FILE *fp, int nprocs);

// Fill entry's name and address text.  IPv4: 1 filled, 0 name kept
// unresolved (mode 2), -1 dotted address without host entry, -2 name not
// found (or an official name too long).  IPv6: 0 filled, -1 lookup failed,
// -2 address not convertible to text, -3 no host name for the address (or
// one too long).  Failures print message 19.
int pm_get_in_addr_4(const char *host, pm_node *entry);
int pm_get_in_addr_6(const char *host, pm_node *entry);

// Writes the host list of the allocation to path (nothing for an absent or
// empty path).  Returns 0, or 1 after message 541.
int pm_save_hostfile(const char *path, int nprocs);

// Releases and reallocates nodes and its side tables for mp_procs entries,
// all cleared.
void pm_reset_procs(void);

// The job key.
int pm_create_jobid(void);
