// The per-step lookups that every task child would otherwise repeat: the
// user's groups and the job's group through the name service, the limit
// rule over the daemon's limits and the daemon's signal dispositions.
#include "pm_jobd_task_prep.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pm_jobd.h"
#include "pm_jobd_auth.h"
#include "pm_jobd_start_block.h"

extern struct passwd *passwd_struct;
extern struct group *group_struct;

task_prep jobd_task_prep = {};

namespace {

// The groups initgroups would set: the user's groups from the group
// database, with gid among them.
void look_up_groups(gid_t gid) {
  task_prep &p = jobd_task_prep;
  free(p.groups);
  p.groups = nullptr;
  p.group_count = 0;
  p.groups_err = 0;
  int room = 64;
  // The list may grow between two calls: a few rounds at the size asked.
  for (int round = 0; round < 4; round++) {
    gid_t *list = static_cast<gid_t *>(PM_MALLOC(sizeof(gid_t) * static_cast<size_t>(room)));
    int count = room;
    if (getgrouplist(username, gid, list, &count) >= 0) {
      p.groups = list;
      p.group_count = count;
      return;
    }
    free(list);
    room = count > room ? count : room * 2;
  }
  p.groups_err = ENOMEM;
}

bool is_member(const struct group *gr) {
  if (passwd_struct != nullptr && passwd_struct->pw_gid == gr->gr_gid) return true;
  for (char **m = gr->gr_mem; m != nullptr && *m != nullptr; m++)
    if (strcmp(*m, username) == 0) return true;
  return false;
}

// The job's group, looked up with retries, and the user's membership.
void look_up_job_group() {
  task_prep &p = jobd_task_prep;
  struct group *gr = nullptr;
  for (int n = 1; n <= JOBD_LOOKUP_ATTEMPTS && gr == nullptr; n++) {
    gr = getgrnam(groupname);
    if (gr == nullptr) jobd_retry_pause(n);
  }
  p.job_gid = gr != nullptr ? gr->gr_gid : 0;
  p.job_group_fault = gr == nullptr ? 256 : is_member(gr) ? 0 : 259;
}

void find_set_signals() {
  task_prep &p = jobd_task_prep;
  p.signal_count = 0;
  for (int sig = 1; sig < NSIG && p.signal_count < 64; sig++) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction now;
    if (sigaction(sig, nullptr, &now) != 0) continue;
    if ((now.sa_flags & SA_SIGINFO) != 0 || now.sa_handler != SIG_DFL) p.signals[p.signal_count++] = sig;
  }
}

}  // namespace

void jobd_prepare_tasks() {
  bool root = getuid() == 0;
  if (root) look_up_groups(group_struct != nullptr ? group_struct->gr_gid : static_cast<gid_t>(groupid));
  look_up_job_group();
  jobd_task_prep.limit_count = root ? jobd_plan_task_limits(jobd_task_prep.limits) : 0;
  find_set_signals();
}
