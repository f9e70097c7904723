// The launcher's end: removes its own marker files, tells every daemon it
// is still connected to that the job is over, frees the per-task tables
// and exits with the low 8 bits of the status.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "pm_alloc_dk.h"
#include "pm_common.h"
#include "pm_jobrun.h"
#include "pm_manager.h"
#include "pm_manager_revive.h"
#include "pm_respond.h"
#include "pm_tables.h"

namespace {

// Marks every task of first-level entry e's branch ended.
void end_branch_tasks(int e) {
  for (int t = 0; t < mp_procs && nodes != nullptr; ++t) {
    int d = nodes[t].daemon;
    if (d < 0 || d >= num_masters || master_info[d].branch != e) continue;
    if (state_mask != nullptr) state_mask[t] = 0;
    if (state != nullptr) state[t] = -1;
  }
}

void remove_if_readable(const char *path) {
  if (path != nullptr && path[0] != '\0' && access(path, R_OK) == 0) unlink(path);
}

}  // namespace

int pm_remote_shutdown(void) {
  if (master_info == nullptr || active == nullptr) return 0;
  for (int e = 0; e < num_masters; ++e) {
    if (!active[e]) continue;
    pm_master &m = master_info[e];
    _sayDebug_noX(2, "Sending JOBD_EXIT to task %d", m.taskid);
    fcntl(m.fd, F_SETFL, O_NONBLOCK);
    int rc = pm_SSM_write(m.fd, nullptr, 0, SSM_JOBD_EXIT, SSM_HOME_NODE, m.taskid);
    active[e] = 0;
    end_branch_tasks(e);
    if (rc == EAGAIN) {
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 559, e);
    } else if (rc != 0) {
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 170);
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 551, strerror(rc));
    }
    close(m.fd);
    m.fd = -1;
  }
  return 0;
}

void pm_exit(int status) {
  // Output the tasks sent before the end is written, never dropped.
  pm_io_end();
  remove_if_readable(attach_file_name);
  remove_if_readable(jobrunckpt_file_name);
  remove_if_readable(ckpt_dbg_reattach_file);
  if (mp_procs <= PM_MAX_TASKS) {
    _sayDebug_noX(2, "In pm_exit... About to call pm_remote_shutdown");
    time_t start = time(nullptr);
    pm_remote_shutdown();
    _sayDebug_noX(2, "Elapsed time for pm_remote_shutdown: %d seconds", static_cast<int>(time(nullptr) - start));
  }
  pm_dk_release();
  free(nodes);
  free(sockfd);
  free(active);
  free(state);
  free(state_mask);
  nodes = nullptr;
  sockfd = active = state = state_mask = nullptr;
  time_t now = time(nullptr);
  char when[32];
  ctime_r(&now, when);
  _sayDebug_noX(2, "In pm_exit... Calling exit with status = %d at %s", status, when);
  fflush(stdout);
  fflush(stderr);
  exit(status & 0xff);
}
