// The daemon's exit routine and its log flush.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <strings.h>

#include "pm_contact_taskenv.h"
#include "pm_jobd.h"
#include "pm_jobd_loop.h"

static int shmid = -1;
static int errsave = 0;

static bool env_is(const char *name, const char *value) {
  const char *v = getenv(name);
  return v != nullptr && strcasecmp(v, value) == 0;
}

// The daemon runs as root and the key comes from the job: only a segment
// that belongs to the job's user is removed.
static bool owned_by_job_user(const struct shmid_ds *ds) {
  uid_t job_uid = getuid() == 0 ? static_cast<uid_t>(userid) : getuid();
  if (job_uid == 0) return false;
  return ds->shm_perm.uid == job_uid || ds->shm_perm.cuid == job_uid;
}

// Returns 0 removed, 1 not found, 2 not the job user's, 3 removal failed.
static int remove_segment(int key) {
  shmid = shmget(static_cast<key_t>(key), 0, 0);
  if (shmid < 0) return 1;
  struct shmid_ds ds;
  if (shmctl(shmid, IPC_STAT, &ds) != 0 || !owned_by_job_user(&ds)) return 2;
  if (shmctl(shmid, IPC_RMID, nullptr) == 0) return 0;
  errsave = errno;
  return 3;
}

static void remove_shared_memory() {
  const char *shm = getenv("MP_SHARED_MEMORY");
  if (shm != nullptr && strcasecmp(shm, "NO") != 0) {
    int key = static_cast<int32_t>(static_cast<uint32_t>(jobid) * 65536u + 0xFDBCu);
    switch (remove_segment(key)) {
      case 0: jobd_log("Collective communication Shared memory segments successfully cleaned up.\n"); break;
      case 1: jobd_log("No collective communication shared memory segments to clean up.\n"); break;
      case 2: jobd_log("Collective communication shared memory segment %d is not the job user's; left alone.\n", shmid); break;
      default:
        jobd_log("errno: %d returned when removing collective communication shared memory segements.\n", errsave);
    }
  }
  if (env_is("MP_SHARED_MEMORY", "YES") || env_is("QMSG_USE_SHM", "YES")) {
    switch (remove_segment(jobid)) {
      case 0: jobd_log("Shared memory segments successfully cleaned up.\n"); break;
      case 1: jobd_log("No shared memory segments to clean up.\n"); break;
      case 2: jobd_log("Shared memory segment %d is not the job user's; left alone.\n", shmid); break;
      default: jobd_log("errno: %d returned when removing shared memory segements.\n", errsave);
    }
  }
}

void jobd_exit(int status) {
  static int exiting = 0;
  if (exiting) exit(255);  // a failure inside the exit sequence itself
  exiting = 1;
  jobd_log("jobd_exit reached!, exit code is %d\n", status);
  // No way out leaves a started task running.
  jobd_end_started_tasks();
  if (nextSpawn >= 1 && jobd_exit_children() != 0) status = 1;
  // The tasks' messaging layer gets a moment before the daemon goes away.
  if (is_mpcc != 1 && getenv("MP_S_SKIP_JOBDEXIT_SLEEP") == nullptr) sleep(5);
  remove_shared_memory();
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
