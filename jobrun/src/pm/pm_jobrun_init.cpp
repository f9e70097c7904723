// The launcher's set-up after the settings are parsed: the settings' cross
// checks, node allocation, signal handlers, start block and daemon contact.
#include <signal.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "pm_alloc.h"
#include "pm_common.h"
#include "pm_common_options.h"
#include "pm_contact.h"
#include "pm_contact_setup.h"
#include "pm_jobrun.h"
#include "pm_tables.h"

namespace {

// Settings that depend on each other, before anything is allocated.
// Returns 0, or -1 after a message.
int check_settings() {
  if (mp_retry == PM_RETRY_WAIT) mp_retrycount = 0;
  pm_set_msglevels(mp_infolevel);
  if (mp_cmdfile != nullptr && mp_stdinmode == PM_STDIN_NONE) {
    _sayMessage_noX(MSG_ATTENTION, jobrun_cat, 147);
    mp_cmdfile = nullptr;
  }
  const char *rmlib = getenv("MP_RMLIB");
  if (rmlib != nullptr && rmlib[0] != '\0') {
    if (mp_dkfile != nullptr) {
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 764);
      return -1;
    }
    mp_resd = 1;
  }
  const char *devtype = mp_devtype;
  if (devtype != nullptr && (strcasecmp(devtype, "vrax") == 0 || strcasecmp(devtype, "zefa") == 0) &&
      mp_resd == 0 && mp_cnxlib != nullptr && strcmp(mp_cnxlib, "us") == 0)
    load_wtab = 1;
  if (mp_program_name_supplied) {
    mp_pgmmodel = PM_PGM_SPMD;
    pm_putenv("MP_PGMMODEL", "SPMD");
    mp_newjob = 0;
  }
  return 0;
}

// Standard output and input modes that name a task must name one of the job.
int check_stream_modes() {
  if (mp_stdoutmode >= 0 && mp_stdoutmode >= mp_procs) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 401, mp_stdoutmode);
    return -1;
  }
  if (mp_stdinmode >= 0 && mp_stdinmode >= mp_procs) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 402, mp_stdinmode);
    return -1;
  }
  return 0;
}

int highest(int a, int b) { return a > b ? a : b; }

}  // namespace

int pm_mgr_init(int *, char **, char **envp) {
  if (check_settings() != 0) return -1;

  int status1 = pm_alloc(&mp_procs);
  if (status1 < 0) return status1;
  if (check_stream_modes() != 0) return -1;

  int status2 = pm_set_mgr_handle();
  if (status2 < 0) return status2;
  heard_int = 0;

  int status3 = pm_contact_setup(mp_procs, nodes, envp);
  if (status3 < 0) return status3;

  int status4 = pm_contact(mp_procs, pm_first_level_count(), nodes);
  if (status4 < 0) return status4;
  if (pm_terminate) return -1;

  // The stop signals were held back while the daemons were reached.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  sigaddset(&stop, SIGCONT);
  sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  return highest(highest(status1, status2), highest(status3, status4));
}
