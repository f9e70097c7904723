// The daemon's binding of the batch scheduler's library: loading it (as the
// user only), the entry points it uses, the scheduler's level that decides
// whether the scheduler places the tasks, and the process-id update.
#include "pm_jobd_dk.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pm_contact_dk.h"
#include "pm_jobd.h"
#include "pm_jobd_affinity.h"
#include "pm_jobd_jobenv.h"
#include "pm_jobd_tasks.h"
#include "pm_paths.h"

// Binding runs first: it opens the library, resolves its entry points and turns the reported
// version into dk_331, the flag for scheduler placement. The later process-id update relies on
// that state and returns at once if the library is not open or dk_331 is 0. A failure while
// binding ends the daemon, whereas a failed update is only logged.
char dk_version_str[80];
int dk_ver = 0, dk_rel = 0, dk_lev = 0;
int dk_rset = 0;

namespace {
const char *rmlib = nullptr;
}

int get_dlsym_info() {
  static const int slots[] = {DK_VERSION, DK_INIT_JOB, DK_SET_DATA, DK_TASK_INST_PID_UPDATE};
  const char *missing = nullptr;
  if (pm_dk_lookup(slots, 4, &missing) != 0) {
    jobd_error_report(11, missing);
    return -1;
  }
  // The children of a scheduler job's tree are reached through the
  // scheduler; a library without these entry points cannot serve a tree.
  static const int spawn_slots[] = {DK_SPAWN_CONNECT_EXT, DK_SPAWN_WRITE, DK_SPAWN_READ};
  // Each slot is looked up alone and its result ignored, so a missing one does not fail the
  // binding.
  for (int s : spawn_slots) pm_dk_lookup(&s, 1, &missing);
  return 0;
}

int jobd_dk_levels(const char *version, bool with_rmlib, const char *jobrun_affinity, const char *rset) {
  snprintf(dk_version_str, sizeof dk_version_str, "%s", version != nullptr ? version : "");
  dk_331 = 0;
  if (with_rmlib) {
    // With MP_RMLIB set, only the exact text "340" is accepted; this return leaves dk_331 at 0 and
    // dk_rset unchanged.
    if (version == nullptr || strcmp(dk_version_str, "340") != 0) return -1;
    dk_331 = jobrun_affinity == nullptr ? 1 : 0;
  } else {
    dk_ver = dk_rel = dk_lev = 0;
    // Fields that do not parse keep the 0 set above, so "3.3" counts as 3.3.0.
    sscanf(dk_version_str, "%9d.%9d.%9d", &dk_ver, &dk_rel, &dk_lev);
    // The threshold is 3.3.1: 3.3.0 gives 0, while 3.3.1, 3.4.0 and 4.0.0 give 1.
    dk_331 = dk_ver > 3 || (dk_ver == 3 && (dk_rel > 3 || (dk_rel > 2 && dk_lev > 0))) ? 1 : 0;
  }
  if (rset != nullptr) {
    dk_rset = atoi(rset);
    // A value of 2 overrides whatever the version decided.
    if (dk_rset == 2) dk_331 = 0;
  }
  return 0;
}

void jobd_bind_scheduler() {
  rmlib = pm_job_getenv("MP_RMLIB");
  // An empty MP_RMLIB counts as unset, which selects the default library and the dotted version
  // check.
  if (rmlib != nullptr && rmlib[0] == '\0') rmlib = nullptr;
  _sayDebug_noX(1, "Loading libdkapi.a");
  jobd_log("Loading libdkapi.a \n");
  dk_funcs = pm_dk_open(rmlib != nullptr ? rmlib : PM_DKAPI_LIB);
  if (dk_funcs == nullptr) {
    jobd_error_report(150, rmlib != nullptr ? rmlib : "Dockhand");
    jobd_exit(1);
  }
  if (get_dlsym_info() != 0) _exit(255);
  pm_dk_in_jobd = 1;
  int handle = static_cast<int>(reinterpret_cast<intptr_t>(dk_funcs));
  _sayDebug_noX(1, "libdkapi.a loaded, dk_funcs: %d", handle);
  jobd_log("libdkapi.a loaded, dk_funcs:%d \n", handle);
  const char *version = dk_fn<dk_version_fn>(DK_VERSION)();
  int rc = jobd_dk_levels(version, rmlib != nullptr, pm_job_getenv("MP_S_JOBRUN_AFFINITY"),
                          pm_job_getenv("DK_RSET_SUPPORT"));
  _sayDebug_noX(1, "Dockhand version is %s", dk_version_str);
  jobd_log("Dockhand version is %s\n", dk_version_str);
  // Only the MP_RMLIB branch can return nonzero, so rmlib is not null in this report.
  if (rc != 0) {
    jobd_error_report_buffer(414, rmlib);
    jobd_exit(1);
  }
}

void jobd_dk_pid_update() {
  if (getuid() == 0 || dk_funcs == nullptr || !dk_331) return;
  _sayDebug_noX(1, "Using Dockhand scheduling affinity...");
  jobd_log("Using Dockhand scheduling affinity, number of tasks %d\n", num_tasks);
  std::vector<int> pids(static_cast<size_t>(num_tasks > 0 ? num_tasks : 1));
  // Entries follow task_info order, so the tasks must be forked before this call.
  for (int i = 0; i < num_tasks; i++) pids[static_cast<size_t>(i)] = task_info[i].forked_pid;
  int rc = dk_fn<dk_task_inst_pid_update_fn>(DK_TASK_INST_PID_UPDATE)(pids.data(), num_tasks);
  _sayDebug_noX(1, "Return from dk_task_inst_pid_update, rc %d", rc);
  jobd_log("Returned from dk_task_inst_pid_update, rc=%d\n", rc);
}
