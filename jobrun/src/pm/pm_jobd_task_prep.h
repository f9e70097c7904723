// What the set-up of every task of a step has alike, looked up once by the
// daemon before the forks: the user's supplementary groups, the job's group
// and the user's membership, the resource limits the tasks get, and the
// signals whose disposition a task child resets.  The task child applies
// what it finds here; a lookup that failed is reported by every task as its
// own set-up step would have.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

// One resource limit of the tasks.
struct task_limit_plan {
  int resource;
  const char *name;      // in message 660
  struct rlimit set;     // the pair the task gets
  bool change;           // differs from what the task child inherits
  bool warn;             // message 660: the soft limit would pass the hard one
  long long wanted;      // the soft limit that passed it (message 660)
};

constexpr int TASK_LIMIT_COUNT = 11;

struct task_prep {
  // Supplementary groups (root daemons): the user's groups with the job's.
  gid_t *groups;
  int group_count;
  int groups_err;  // errno of the failed lookup, 0 when it worked
  // The job's group: its id, or the message of the failed check (256: no
  // such group, 259: the user is not a member), else 0.
  gid_t job_gid;
  int job_group_fault;
  // Resource limits (root daemons), in the order of message 660.
  task_limit_plan limits[TASK_LIMIT_COUNT];
  int limit_count;
  // The daemon's open-file limit before it first raised it for a step's
  // pipes (it stays raised for the daemon's later steps).
  bool nofile_raised;
  struct rlimit nofile;
  // Signals whose disposition is not the default one in the daemon.
  int signals[64];
  int signal_count;
};

extern task_prep jobd_task_prep;

// Fills jobd_task_prep for the step; called before the first fork.
void jobd_prepare_tasks();

// The limits the tasks get from the daemon's current ones (defined beside
// the task child's limit rule); fills plan and returns the count.
int jobd_plan_task_limits(task_limit_plan *plan);
