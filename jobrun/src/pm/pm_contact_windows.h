// The contact's window phase (switch windows, load_wtab): every daemon's
// window list is read into the task table, the network ids are checked, and
// the global window table is built and broadcast to the daemons.
#pragma once

#include <cstdint>

#include "pm_tables.h"

// The first network ids met in this process, per layer.
extern int mnetset, lnetset;
extern int64_t mpinet, qmsgnet;

// The most daemons a job with switch windows may have: such a job runs on
// one level of daemons.
constexpr int PM_WTAB_MAX_DAEMONS = 4096;

// The one rule for which layers have windows and how many per task: the
// instance counts of task 0 (for a host list those follow MP_MSG_API: 1
// MPI, 2 and 4 the second layer, 3 both).  The LOAD_WTAB record carries
// these counts to the daemons, the window lists are read by them and the
// global table is written by them.
void pm_wtab_slots(const pm_node *tbl, int *mpi_slots, int *qmsg_slots);

// Refuses (with a message, true) a job with switch windows on more daemons
// than one level holds.
bool pm_wtab_refuse_tree(int daemons);

// One layer of a daemon's window list.
struct pm_wtab_layer {
  char device[32];               // at most 31 characters
  int64_t netid;
  uint16_t *windows;             // slots x tasks, slot-major (heap)
};
struct pm_wtab_list {
  int32_t node;
  pm_wtab_layer mpi, qmsg;
};

// Parses a window list (payload of len bytes, NUL or not) of a daemon that
// serves ntasks tasks.  Returns 0, or -1 for a list that is short, has a
// token too many, holds a field that is not a number of its width, or a
// device name longer than 31 bytes.  pm_wtab_list_free releases it.
int pm_wtab_parse_list(const char *payload, int len, int mpi_slots, int qmsg_slots, int ntasks, pm_wtab_list *out);
void pm_wtab_list_free(pm_wtab_list *l);

// Stores a parsed list for daemon entry m: its node number in the entry of
// each task it serves, and per window slot the window, device and network
// id in that task's adapter instance.
void pm_wtab_store(const pm_wtab_list &l, const pm_master &m, pm_node *tbl, int mpi_slots, int qmsg_slots);

// Builds the global window table of the first ndaemons daemons of the
// contact order from the task table (a new buffer of exactly *len bytes).
char *pm_wtab_global_table(const pm_node *tbl, int ndaemons, int mpi_slots, int qmsg_slots, int *len);
