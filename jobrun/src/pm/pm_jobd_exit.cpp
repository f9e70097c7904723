// The daemon's exit routine and its log flush.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "pm_jobd.h"

void jobd_exit(int status) {
  jobd_log("jobd_exit reached!, exit code is %d\n", status);
  // The tasks' messaging layer gets a moment before the daemon goes away.
  if (is_mpcc != 1 && getenv("MP_S_SKIP_JOBDEXIT_SLEEP") == nullptr) sleep(5);
  if (jobdlog && jobd_lfp != nullptr) {
    setMessageDestination_noX(MSG_DEST_FILE, 1);
    fclose(jobd_lfp);
    jobd_lfp = nullptr;
    jobdlog = 0;
  }
  exit(status == 0 ? 0 : 255);
}

int pm_fflush(FILE *stream) {
  int rc = fflush(stream);
  if (rc == 0 || errno != ENOSPC) return rc;
  // The log stays off for the life of the daemon; the report below must not
  // go into it.
  jobdlog = 0;
  send_msg_736 = 1;
  if (enable_msg_736 == 1) {
    if (parent_msg == 1)
      jobd_report_from(my_taskid, MSG_ATTENTION, 668, jobd_logfile_name, myname);
    else
      jobd_say(MSG_DEST_STDERR, MSG_ATTENTION, 668, jobd_logfile_name, myname);
  }
  return rc;
}
