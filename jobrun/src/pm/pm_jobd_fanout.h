// The daemon's part of the fan-out: the TASKS and TASK_ENV records of the
// start block (the tasks it serves, its subtree of child daemons) and the
// contact of its child daemons.
#pragma once

#include "pm_tables.h"

// The tasks served (num_tasks, task_info) are in pm_jobd_tasks.h; this
// module fills their task ids and TASK_ENV items.
extern int nextSpawn;               // child daemons (0: none)
extern int job_type;                // 0 host list, 1 interactive, 2 batch
extern int *master_exited;          // per child: 1 once it has ended
extern int *child_task_count;       // per child (tMap order): tasks of its subtree

// Reads the TASKS record (value: the text after "TASKS ").  Returns 0, -1
// after a reported failure, or the negative code of the tree reader.
int jobd_tasks_record(char *value);

// True when the TASKS record places this daemon below the first level of
// a tree: only a parent daemon sends such a block, and under QSSEC the
// peer must prove to be a root daemon of the cluster (the level alone is
// data of the block, never proof).
bool jobd_below_first_level();
// The daemon's level in the tree (1 for the first level and one-level jobs).
int jobd_tree_level();

// Reads the own segment and the subtree in segments (the text after the
// tree header); fills tMap, master_tbl, bptr and child_task_count
// (br_factor entries, made here).  *own gets a new text: the own task list,
// a newline and the own TASK_ENV text.  Returns the number of child daemons, or:
//   -1 the text ends with "+"         -2 the own task id is not my_taskid
//   -3 a segment is missing or bad    -4 a child with daemons below it ends the text
//   -5 a child's level is not own + 1 -6 daemons announced below, no segment follows
//   -7 a branching factor below 2, a bad count or child id, or a number of
//      segments other than announced
int parse_svr_task_info_str(const char *segments, char **own);

// Stores each served task's TASK_ENV items.  Returns the number of tasks
// read, or -1 after message 701.
int parse_task_env_str(const char *text);

// Fills master_exited and the nodes and master_info entries of the children.
void build_nodes_and_master_info_arrays(int children);

// Contacts the child daemons (when there are any).  A failed contact is
// reported to the parent and ends the daemon.
void jobd_contact_children();

// Tells every child daemon still connected to end (SSM_JOBD_EXIT with its
// own task id).  Returns 0, or 1 when a send failed (message 655).
int jobd_exit_children();
