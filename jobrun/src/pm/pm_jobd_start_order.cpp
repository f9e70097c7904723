// The daemon's start-up after the start block, in its order: the scheduler
// library, the child daemons, the settings of the job, the authentication
// and the answer, then the job steps.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "pm_common_options.h"
#include "pm_jobd.h"
#include "pm_jobd_auth.h"
#include "pm_jobd_fanout.h"
#include "pm_jobd_start_block.h"
#include "pm_jobd_tasks.h"

int revive_ckpt_enabled = 0;
int mpmd = 0;

namespace {

// A daemon that the batch scheduler started runs as the user and binds the
// scheduler's library; that binding is not part of this build.
void jobd_bind_scheduler_library() {
  jobd_send_error_text(my_taskid, "ERROR: jobd: a daemon started by the batch scheduler is not available yet");
  jobd_fail(1);
}

bool env_equals(const char *name, const char *value) {
  const char *v = getenv(name);
  return v != nullptr && strcasecmp(v, value) == 0;
}

void take_job_settings() {
  revive_ckpt_enabled = env_equals("MP_I_CHECKPOINT", "yes") ? 1 : 0;
  const char *level = getenv("MP_INFOLEVEL");
  mp_infolevel = 1;
  if (level != nullptr && !jobd_record_number(level, &mp_infolevel)) mp_infolevel = 1;
  pm_set_msglevels(mp_infolevel);
  jobd_log("Initial data msg received and parsed\n");
  jobd_log("Info level = %d\n", mp_infolevel);
  mpmd = env_equals("MP_PGMMODEL", "MPMD") ? 1 : 0;
}

}  // namespace

void jobd_start_up_after_block() {
  const char *rmlib = getenv("MP_RMLIB");
  if (rmlib != nullptr) jobd_log("Using %s for resource manager library\n", rmlib);
  if (getuid() != 0) jobd_bind_scheduler_library();
  jobd_contact_children();
  take_job_settings();
  jobd_authenticate();
  jobd_job_steps();
}
