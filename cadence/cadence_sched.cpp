// Priorities of the managed processes: the owner check, one process's
// change, the raise and lower passes and the program's end.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "cadence.h"

// Checks a process's owner through /proc and moves processes between real-time round-robin
// scheduling and ordinary scheduling at nice 19. Both passes walk the shared multiple_pid_record
// and hand each pid to pm_setpriority, which reports failure through its return value and errno. A
// failed change clears doit, and exit_code is set too unless the process had merely vanished.
int doit = 1;
int exit_code = 0;
int last_pid = 0;
cad_params params;

int cad_check_owner(int pid, uid_t owner_uid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    cad_log("cadence: open(%s) failed! errno = %d\n", path, errno);
    cad_log("\tcannot verify process owner, terminating program\n");
    return CAD_STATUS_OPEN;
  }
  char text[CAD_STATUS_MAX + 1];
  ssize_t n;
  do n = read(fd, text, CAD_STATUS_MAX);
  while (n < 0 && errno == EINTR);
  // Saved at once because close may overwrite the errno that the read failure message prints.
  int err = errno;
  close(fd);
  long uid = -1;
  if (n < 0) {
    cad_log("cadence: read(%s) failed! errno = %d\n", path, err);
    cad_log("\tcannot verify process owner, terminating program\n");
    return CAD_STATUS_READ;
  }
  if (!cad_status_uid(text, static_cast<int>(n), &uid)) {
    cad_log("cadence: no owner in %s\n", path);
    cad_log("\tcannot verify process owner, terminating program\n");
    return CAD_STATUS_READ;
  }
  if (uid != static_cast<long>(owner_uid)) {
    cad_log("cadence: process %d is owned by user #%d and cannot be modified by user #%d, \t\t\t  terminating program.\n",
            pid, static_cast<int>(uid), static_cast<int>(owner_uid));
    return CAD_NOT_OWNER;
  }
  return 0;
}

// Returns 0, or -1 with errno restored after logging, since the callers compare it with ESRCH. The
// steps are not undone on failure, so a process can be left partly changed.
int pm_setpriority(int pid, int priority, int policy) {
  struct sched_param sp;
  int rc = sched_getparam(pid, &sp);
  if (rc != 0) {
    int e = errno;
    cad_log("sched_getparam(pid = %d) failed rc=%d \n", pid, rc);
    errno = e;
    return -1;
  }
  // Linux accepts only static priority 0 under SCHED_OTHER, so -5 with SCHED_RR becomes 0 with
  // SCHED_OTHER and goes on to nice 19 below.
  if (priority <= 0) {
    policy = SCHED_OTHER;
    priority = 0;
  }
  sp.sched_priority = priority;
  if ((rc = sched_setscheduler(pid, policy, &sp)) != 0) {
    int e = errno;
    cad_log("sched_setscheduler failed rc=%d \n", rc);
    errno = e;
    return -1;
  }
  if ((rc = sched_setparam(pid, &sp)) != 0) {
    int e = errno;
    cad_log("sched_setparam failed rc=%d \n", rc);
    errno = e;
    return -1;
  }
  if (priority == 0 && (rc = setpriority(PRIO_PROCESS, static_cast<id_t>(pid), 19)) != 0) {
    int e = errno;
    cad_log("setpriority failed rc=%d \n", rc);
    errno = e;
    return -1;
  }
  return 0;
}

void pm_mult_raise_priority() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  cad_log(" At %10u %10u, setting following processes to priorities:\n", static_cast<unsigned>(tv.tv_sec),
          static_cast<unsigned>(tv.tv_usec));
  int n = multiple_pid_record.count.load();
  const int *pids = multiple_pid_record.pids.load();
  for (int i = 0; i < n; i++) {
    last_pid = pids[i];
    if (pm_setpriority(pids[i], params.high_priority, SCHED_RR) != 0) {
      doit = 0;
      // ESRCH means the process has ended, which stops the pass but leaves exit_code alone.
      if (errno != ESRCH) exit_code = CAD_RAISE_PASS;
      break;
    }
    cad_log("\t%6d\t%6d", pids[i], params.high_priority);
  }
  cad_log("\n");
}

void pm_mult_lower_priority() {
  int n = multiple_pid_record.count.load();
  const int *pids = multiple_pid_record.pids.load();
  for (int i = 0; i < n; i++) {
    last_pid = pids[i];
    if (pm_setpriority(pids[i], 0, SCHED_OTHER) != 0) {
      doit = 0;
      if (errno != ESRCH) exit_code = CAD_LOWER_PASS;
      // Unlike the raise pass, this one goes on after a failure, so that the remaining processes
      // do not keep their high priority.
      continue;
    }
    cad_log("\t%6d\t%6d", pids[i], 0);
  }
  cad_log("\n");
}

void doexit(int code) {
  cad_log("in do_exit code=%d\n", code);
  if (logfile != nullptr) fclose(logfile);
  // The fault handler tests this pointer, so clearing it keeps a fault during exit from using the
  // closed stream.
  logfile = nullptr;
  exit(code);
}
