// The daemon's start-up after the start block, in its order: the scheduler
// library, the checks of the peer and the user, then what the block asks
// (the log, the catalog language, the start-up pause), the child daemons,
// the settings of the job, the answer, then the job steps.  Nothing the
// block asks is done before the checks passed.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "pm_common_options.h"
#include "pm_jobd.h"
#include "pm_jobd_auth.h"
#include "pm_jobd_dk.h"
#include "pm_jobd_fanout.h"
#include "pm_jobd_jobenv.h"
#include "pm_jobd_start_block.h"
#include "pm_jobd_tasks.h"
#include "pm_jobd_windows.h"

int revive_ckpt_enabled = 0;
int mpmd = 0;

namespace {

bool env_equals(const char *name, const char *value) {
  const char *v = pm_job_getenv(name);
  return v != nullptr && strcasecmp(v, value) == 0;
}

void take_job_settings() {
  revive_ckpt_enabled = env_equals("MP_I_CHECKPOINT", "yes") ? 1 : 0;
  const char *level = pm_job_getenv("MP_INFOLEVEL");
  mp_infolevel = 1;
  if (level != nullptr && !jobd_record_number(level, &mp_infolevel)) mp_infolevel = 1;
  pm_set_msglevels(mp_infolevel);
  jobd_log("Initial data msg received and parsed\n");
  jobd_log("Info level = %d\n", mp_infolevel);
  mpmd = env_equals("MP_PGMMODEL", "MPMD") ? 1 : 0;
}

void log_job_environment() {
  char **e = pm_job_environ();
  for (int i = 0; e[i] != nullptr; i++) jobd_log("env[%d] = %s\n", i, e[i]);
}

// The catalog's language from the job's LC_MESSAGES or LANG, checked by the
// catalog library; the catalog files themselves stay the daemon's own
// (its NLSPATH, root-owned files), and the daemon's locale is never set.
void job_catalog_language() {
  const char *lang = pm_job_getenv("LC_MESSAGES");
  if (lang == nullptr || lang[0] == '\0') lang = pm_job_getenv("LANG");
  setMessageLanguage_noX(lang != nullptr && lang[0] != '\0' ? lang : "C");
  closeMessage_noX(jobrun_cat);
  jobrun_cat = initMessage_noX("qvjobrun.cat", 1, jobrun_msgtbl);
}

void start_up_pause() {
  int pause = 0;
  const char *v = pm_job_getenv("MP_JOBD_SLEEP");
  if (v != nullptr && jobd_record_number(v, &pause) && pause > 0) sleep(static_cast<unsigned>(pause));
}

}  // namespace

void jobd_start_up_after_block() {
  const char *rmlib = pm_job_getenv("MP_RMLIB");
  if (rmlib != nullptr) jobd_log("Using %s for resource manager library\n", rmlib);
  // A daemon that the batch scheduler started runs as the user; one with root
  // rights in either id never loads a library the job names.
  if (getuid() != 0 && geteuid() != 0) jobd_bind_scheduler();
  jobd_check_peer();
  log_job_environment();
  jobd_rename_log_for_job();
  job_catalog_language();
  start_up_pause();
  jobd_contact_children();
  take_job_settings();
  jobd_accept_job();
  jobd_switch_windows();
  jobd_job_steps();
}
