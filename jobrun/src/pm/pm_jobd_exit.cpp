// The daemon's exit routine and its log flush.
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <strings.h>

#include "pm_contact_taskenv.h"
#include "pm_jobd_jobenv.h"
#include "pm_jobd.h"
#include "pm_jobd_auth.h"
#include "pm_jobd_loop.h"
#include "pm_jobd_outbound.h"
#include "pm_jobd_windows.h"

static int shmid = -1;
static int errsave = 0;

static bool env_is(const char *name, const char *value) {
  const char *v = pm_job_getenv(name);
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
  const char *shm = pm_job_getenv("MP_SHARED_MEMORY");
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

// The longest wait for the parent to close its end once this daemon ends
// (and the parent has taken what was sent).
constexpr int JOBD_CLOSE_DRAIN_MS = 2000;
// How often a daemon that has ended looks whether its parent took what it
// sent.
constexpr int JOBD_CLOSE_CHECK_MS = 50;

static long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Unsent bytes in the connection's send buffer.
static int unsent_bytes() {
  int n = 0;
  return ioctl(1, SIOCOUTQ, &n) == 0 ? n : 0;
}

// Ends the parent connection without a reset.  Closing a socket that still
// holds unread frames (a heartbeat answer, input) resets the connection, and
// a reset, also one that comes later to the closed socket, drops what it
// had not sent yet: the last output, exit records and stream ends.  So the
// sending side is shut down first and what the parent still sends is read
// and dropped until it closes its end, for at most JOBD_CLOSE_DRAIN_MS.
// After a normal end that time starts only once the parent has taken
// everything sent; a parent that takes nothing for stall_ms (-1: never) is
// given up.
static void close_parent_connection(bool normal_end, long long stall_ms) {
  if (shutdown(1, SHUT_WR) != 0) return;  // not a socket, or already gone
  char buf[4096];
  int unsent = normal_end ? unsent_bytes() : 0;
  long long stall_end = stall_ms < 0 ? -1 : now_ms() + stall_ms;
  long long end = unsent > 0 ? -1 : now_ms() + JOBD_CLOSE_DRAIN_MS;
  while (!jobd_termsig_seen) {
    if (unsent > 0) {
      int now_unsent = unsent_bytes();
      if (now_unsent < unsent && stall_ms >= 0) stall_end = now_ms() + stall_ms;
      unsent = now_unsent;
      if (unsent == 0) end = now_ms() + JOBD_CLOSE_DRAIN_MS;
      if (unsent > 0 && stall_end >= 0 && now_ms() >= stall_end) return;
    }
    long long left = unsent > 0 ? JOBD_CLOSE_CHECK_MS : end - now_ms();
    if (left <= 0) return;
    struct pollfd p[2] = {{0, POLLIN, 0}, {jobd_signal_fd(), POLLIN, 0}};
    int rc = poll(p, 2, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return;
    if (rc == 0 || (p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    ssize_t n = read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

void jobd_exit(int status) {
  static int exiting = 0;
  if (exiting) exit(255);  // a failure inside the exit sequence itself
  exiting = 1;
  jobd_log("jobd_exit reached!, exit code is %d\n", status);
  // No way out leaves a started task running.
  jobd_end_started_tasks();
  // Frames queued for the child daemons go before their exit request.
  if (nextSpawn >= 1) jobd_out_drain_children(JOBD_UP_DRAIN_MS);
  if (nextSpawn >= 1 && jobd_exit_children() != 0) status = 1;
  jobd_close_windows();
  // The tasks' messaging layer gets a moment before the daemon goes away.
  // (the switch from the job, or from the daemon's own start-up environment)
  // A peer that never passed the checks started nothing to wait for.
  if (jobd_peer_accepted && is_mpcc != 1 && pm_job_getenv("MP_S_SKIP_JOBDEXIT_SLEEP") == nullptr &&
      getenv("MP_S_SKIP_JOBDEXIT_SLEEP") == nullptr)
    sleep(5);
  if (jobd_peer_accepted) remove_shared_memory();
  // The log of a peer that never passed the checks does not stay.
  if (!jobd_peer_accepted) jobd_remove_log();
  if (jobdlog && jobd_lfp != nullptr) {
    setMessageDestination_noX(MSG_DEST_FILE, 1);
    fclose(jobd_lfp);
    jobd_lfp = nullptr;
    jobdlog = 0;
  }
  // What is still queued for the parent leaves.  After a normal end that is
  // all of it, however slowly the parent reads (it is the job's output and
  // its exit codes); only a parent that takes nothing for the heartbeat's
  // give-up time is given up.  After a failure or a termination signal it
  // gets a bounded time.
  bool normal_end = status == 0 && jobd_end_deadline_ms == 0;
  long long stall_ms = pulse_interval > 0 ? 2000LL * pulse_interval : -1;
  if (normal_end)
    jobd_up_drain_all(stall_ms);
  else
    jobd_up_drain(JOBD_UP_DRAIN_MS);
  close_parent_connection(normal_end, stall_ms);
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
