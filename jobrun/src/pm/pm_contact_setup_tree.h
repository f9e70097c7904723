// The daemon table and the fan-out tree of the launcher: groups the tasks
// by host into daemons, chooses one level or a tree, and writes the TASKS
// record of every daemon that jobrun contacts itself.
#pragma once

#include "pm_tables.h"

// Builds master_tbl from the tasks' address texts in the job's family
// (isFamily) and sorts it.  Returns 0, or -1 after message 576 when an
// address text does not convert (an empty or a mixed-family address).
int pm_build_master_tbl(pm_node *tbl, int nprocs);

// Builds master_info (and every task's nodes[].daemon), chooses mp_hops and
// br_factor, reads the I/O node file and builds tMap and bptr.  Builds
// master_tbl first when the caller has not.  Any failure ends jobrun with
// exit status 1.
void setup_master_info(pm_node *tbl);
// The same, returning 0, or 1 after the failure was reported.
int pm_setup_master_info(pm_node *tbl);

// The root of the tree (tnode.below num_masters, tnode.master -1).
void init_jobd_tree(void);
// Gives node its children (pre-order daemon numbering); branch and first are
// the position and daemon index of the first-level ancestor (-1 for the
// root).  Returns the number of nodes created below node.
int setup_jobd_tree(tnode *node, int branch, int first);
// Appends the segments of node's subtree to the texts of their first-level
// branches (bptr).  Return the number of segments written, or -1 when a
// task environment line cannot be built.
int form_svr_task_info_str(pm_node *tbl, tnode *node, int branch);
int form_svr_task_info_str_6(pm_node *tbl, tnode *node, int branch);

// Orders of the master table (qsort comparators) and same-host tests (b may
// be null: no second entry).
int compare_in(const void *a, const void *b);
int compare_in6(const void *a, const void *b);
int mst_addr_cmp_4(const master_tbl_entry *a, const master_tbl_entry *b);
int mst_addr_cmp_6(const master_tbl_entry *a, const master_tbl_entry *b);
extern int (*mst_addr_cmp)(const master_tbl_entry *a, const master_tbl_entry *b);

// The address words of the sort key: 4 bytes read with the first byte least
// significant.
uint32_t pm_addr_word(const unsigned char *bytes);

// Releases the daemon table, the tree and the texts (for a new allocation).
void pm_free_master_info(void);
