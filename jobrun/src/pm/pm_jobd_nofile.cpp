// The open-file limit of a step: the daemon keeps seven pipe ends of every
// task (nine with checkpointing) until the step ends, so a large job on one
// node needs more descriptors than a usual soft limit allows.
#include "pm_jobd_nofile.h"

#include <dirent.h>
#include <sys/resource.h>

#include <cstdlib>

#include "pm_jobd.h"
#include "pm_jobd_start_block.h"
#include "pm_jobd_task_prep.h"

namespace {

// Room for what the step opens besides the tasks' pipes (the checkpoint
// pipe, the log, libraries, the priority adjuster's pipes, ...).
constexpr int STEP_SPARE_DESCRIPTORS = 64;

// The highest descriptor open now, or -1 when it cannot be read.
int highest_open() {
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int top = -1;
  for (struct dirent *e = readdir(d); e != nullptr; e = readdir(d)) {
    int fd = atoi(e->d_name);
    if (fd > top) top = fd;
  }
  closedir(d);
  return top;
}

// What count tasks need beside the descriptors up to highest: the ends the
// daemon keeps per task, and while a task is created its own ends too (3
// more, 5 with checkpointing).
long long descriptors_needed(int highest, int count, bool ckpt) {
  int kept = ckpt ? 9 : 7, creating = ckpt ? 5 : 3;
  return static_cast<long long>(highest) + 1 + static_cast<long long>(count) * kept + creating +
         STEP_SPARE_DESCRIPTORS;
}

}  // namespace

void jobd_reserve_task_descriptors(int count) {
  struct rlimit rl;
  if (count <= 0 || getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  int top = highest_open();
  long long need = descriptors_needed(top >= 0 ? top : STEP_SPARE_DESCRIPTORS, count, revive_ckpt_enabled != 0);
  if (rl.rlim_cur == RLIM_INFINITY || static_cast<unsigned long long>(need) <= rl.rlim_cur) return;
  if (rl.rlim_max != RLIM_INFINITY && static_cast<unsigned long long>(need) > rl.rlim_max) {
    jobd_error_report(663, count, static_cast<const char *>(myname), need, static_cast<long long>(rl.rlim_max));
    jobd_exit(1);
  }
  struct rlimit raised = {static_cast<rlim_t>(need), rl.rlim_max};
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    // The pipes then fail as they come, with message 642.
    jobd_log("open files limit not raised to %lld for %d tasks\n", need, count);
    return;
  }
  jobd_log("open files limit raised from %lld to %lld for %d tasks\n", static_cast<long long>(rl.rlim_cur), need,
           count);
  // A later step that raises it again still gives its tasks the first limit.
  if (!jobd_task_prep.nofile_raised) jobd_task_prep.nofile = rl;
  jobd_task_prep.nofile_raised = true;
}

void jobd_task_nofile_restore() {
  if (jobd_task_prep.nofile_raised) setrlimit(RLIMIT_NOFILE, &jobd_task_prep.nofile);
}
