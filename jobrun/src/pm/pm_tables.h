// The task table and the daemon table that jobrun and jobd both use: per
// task its host and adapters, per daemon that this program contacts
// directly its connection, task id and served tasks, and the fan-out tree.
#pragma once

#include <cstdint>

constexpr int PM_MAX_TASKS = 16384;
constexpr int PM_NAME_MAX = 64;  // host and pool names: up to 63 characters
constexpr int PM_ADDR_MAX = 40;  // address texts: up to 39 characters

struct adapter {
  char mode[8];  // "ip" or "us"
  char addr[PM_ADDR_MAX];
  int32_t window;
  int32_t tag;
  int32_t netid;
  int64_t network_id;
  char device[32];  // "none" for host-list nodes
  int16_t device_type;
};

// Use flags of a task entry.
enum : int {
  NODE_DEDICATED_ADAPTER = 1,
  NODE_SHARED_ADAPTER = 2,
  NODE_UNIQUE_CPU = 4,
  NODE_MULTIPLE_CPU = 8,
};

struct pm_node {
  char name[PM_NAME_MAX];
  char addr[PM_ADDR_MAX];
  char vaddr[PM_ADDR_MAX];
  int32_t flags;
  char pool[PM_NAME_MAX];
  int32_t daemon;
  int32_t mpi_instances;
  int32_t qmsg_instances;
  int32_t mpi_mode;  // 1 IP, 3 user space
  int32_t qmsg_mode;
  adapter *mpi_adapters;
  adapter *qmsg_adapters;
  int32_t node_number;  // switch node of the task's daemon (window phase)
};

struct tnode {
  tnode *parent;
  tnode **children;
  int32_t nchildren;
  int32_t branch;
  int32_t level;
  int32_t below;
  int32_t master;  // daemon index, -1 for the root (jobrun)
};

struct pm_master {
  int32_t fd;
  int32_t taskid;
  int32_t count;
  int32_t branch;
  int32_t *tasks;
  tnode *node;
};

struct master_tbl_entry {
  unsigned char addr[16];  // network byte order; IPv4 uses the first 4
  int32_t task;
};

// ---- the task table (one entry per task) -------------------------------
extern int mp_procs;        // task count (MP_PROCS)
extern pm_node *nodes;
extern int *sockfd;         // connection to the task's daemon
extern int *active;         // per daemon connection: 1 while usable
extern int *state;          // 0 running, -1 daemon told to exit, 6 lost
extern int *state_mask;     // 1 while the task is live
extern int isFamily;        // AF_INET or AF_INET6 of the job's hosts

// ---- the daemon table and the fan-out tree ------------------------------
extern pm_master *master_info;
extern int num_masters;
extern master_tbl_entry *master_tbl;
extern int mp_hops;       // levels of the tree, 1 = one level
extern int br_factor;     // branching factor of a tree
extern tnode *top_tnode;
extern int *tMap;         // per first-level branch: its daemon index
extern char **bptr;       // the TASKS texts: per daemon (one level) or branch

// The number of first-level daemons that the contact reaches.
inline int pm_first_level_count() { return mp_hops <= 1 ? num_masters : br_factor; }
// The daemon index of the first-level daemon i.
inline int pm_first_level_daemon(int i) { return mp_hops <= 1 ? i : tMap[i]; }
