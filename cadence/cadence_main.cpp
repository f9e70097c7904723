// cadence user_name priority_value process_id
//
// Start-up (checks, log, signals, root, class file, own priority, table),
// then cycles of a low and a high phase until the control pipe ends, a
// signal arrives or a process can no longer be changed.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "cadence.h"
#include "pm_paths.h"

namespace {

uid_t owner_uid = 0;  // the user whose processes may be changed
int ctl_fd = -1;      // the control pipe's read end

// ---- start-up ----------------------------------------------------------------

// Lines of the checks made before the log is open, written into it later.
struct deferred_lines {
  char *text = nullptr;
  size_t size = 0;
  FILE *saved = nullptr;
  void begin() {
    saved = logfile;
    logfile = open_memstream(&text, &size);
  }
  void end() {
    if (logfile != nullptr) fclose(logfile);
    logfile = saved;
  }
  void write_out() {
    if (text != nullptr) cad_log("%s", text);
    free(text);
    text = nullptr;
  }
};

// The argument check of step 2: 0, 1, 2, or an owner-check code.  A caller
// that is not root may name only itself and its own processes; under a root
// caller the processes must belong to the named user.
int check_arguments(int argc, char **argv, uid_t real_uid) {
  if (argc != 4) return CAD_BAD_ARGC;
  int pid = cad_parse_pid_arg(argv[3]);
  if (pid == 0) return CAD_BAD_PID;
  last_pid = pid;
  struct passwd *pw = getpwnam(argv[1]);
  if (real_uid != 0) {
    if (pw == nullptr || pw->pw_uid != real_uid) {
      cad_log("cadence: processes of user %s cannot be modified by user #%d, \t\t\t  terminating program.\n", argv[1],
              static_cast<int>(real_uid));
      return CAD_NOT_OWNER;
    }
    owner_uid = real_uid;
  } else {
    if (pw == nullptr) {
      cad_log("cadence: user %s is not known, terminating program.\n", argv[1]);
      return CAD_NOT_OWNER;
    }
    owner_uid = pw->pw_uid;
  }
  return cad_check_owner(pid, owner_uid);
}

void sleep_if_asked() {
  const char *v = getenv("MP_PRI_SLEEP");
  if (v == nullptr) return;
  long s = strtol(v, nullptr, 10);
  if (s > 0) sleep(static_cast<unsigned>(s > INT_MAX ? INT_MAX : s));
}

// The log, for the named user (a root caller) or the caller.
void open_log(int argc, char **argv, uid_t real_uid, gid_t real_gid) {
  const char *want = getenv("MP_PRIORITY_LOG");
  if (want == nullptr || strcasecmp(want, "yes") != 0) return;
  uid_t uid = real_uid;
  gid_t gid = real_gid;
  if (real_uid == 0) {
    struct passwd *pw = argc >= 2 ? getpwnam(argv[1]) : nullptr;
    if (pw == nullptr) return;
    uid = pw->pw_uid;
    gid = pw->pw_gid;
  }
  char path[CAD_LOGPATH_MAX + 1];
  const char *named = getenv("MP_CADENCE_LOG_FILE");
  if (named != nullptr) {
    strncpy(path, named, CAD_LOGPATH_MAX);
    path[CAD_LOGPATH_MAX] = '\0';
  } else {
    snprintf(path, sizeof path, "/tmp/cadence.%d.log", static_cast<int>(getpid()));
  }
  logfile = cad_open_log(path, uid, gid);
}

// Opens and reads the class file into params (steps 10 and the checks of
// the values); ends the program on a failure.
void read_class_file(const char *user, const char *value, const cad_literal &lit, const cad_rr_range &rr) {
  const char *path = PM_PRIORITY_FILE;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    cad_log("cadence: can't stat file %s\n", path);
    doexit(CAD_FILE_MISSING);
  }
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) != 0) {
    cad_log("cadence: can't stat file %s\n", path);
    doexit(CAD_FILE_MISSING);
  }
  if (fd >= 0 && (st.st_mode & (S_IWGRP | S_IXGRP | S_IWOTH | S_IXOTH)) != 0) {
    cad_log("cadence: file %s is writable by group or other\n", path);
    doexit(CAD_FILE_MODE);
  }
  FILE *in = fd >= 0 ? fdopen(fd, "r") : nullptr;
  if (in == nullptr) {
    cad_log("cadence: can't open file %s\n", path);
    doexit(CAD_FILE_MISSING);
  }
  int rc = cad_read_classes(in, user, value, lit, rr, &params);
  fclose(in);
  if (rc != 0) doexit(rc);
  if (!cad_params_usable(params)) {
    cad_log("cadence: priority values for name %s and class %s are out of range\n", user, value);
    doexit(CAD_NO_MATCH);
  }
}

// ---- the duty cycle --------------------------------------------------------------

cad_times times;

[[noreturn]] void end_lowered(int code) {
  pm_mult_lower_priority();
  doexit(code);
}

[[noreturn]] void end_by_signal(int sig) {
  cad_log("cadence: signal %d received for process %d, priority changed to %d \n", sig, last_pid, 0);
  end_lowered(CAD_SIGNAL);
}

enum wait_result { W_TIMEOUT, W_READY, W_INTR, W_ERROR };

// One wait of at most ms on the control pipe (and the signal pipe).
wait_result wait_once(int ms) {
  struct pollfd fds[2] = {{ctl_fd, POLLIN | POLLPRI, 0}, {cad_signal_fd(), POLLIN, 0}};
  int n = poll(fds, 2, ms);
  int sig = cad_take_signal();
  if (sig != 0) end_by_signal(sig);
  if (n < 0) return errno == EINTR ? W_INTR : W_ERROR;
  if (n == 0) return W_TIMEOUT;
  return fds[0].revents != 0 ? W_READY : W_TIMEOUT;
}

// Waits ms in slices of at most CAD_SLICE_MS; stops at the first slice that
// does not time out.
wait_result wait_sliced(int64_t ms) {
  if (ms < 0) ms = 0;
  while (ms > CAD_SLICE_MS) {
    wait_result r = wait_once(CAD_SLICE_MS);
    if (r != W_TIMEOUT) return r;
    ms -= CAD_SLICE_MS;
  }
  return wait_once(static_cast<int>(ms));
}

// Milliseconds to the next period boundary on the wall clock.
int64_t pm_setup_raise_time() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  double now = static_cast<double>(tv.tv_sec) * 1000.0 + static_cast<double>(tv.tv_usec / 1000);
  return cad_ms_to_boundary(now, times.period);
}

// Reads one record from the control pipe and acts on it.
void read_record() {
  char buf[CAD_RECORD_SIZE + 1];
  ssize_t n;
  do n = read(ctl_fd, buf, CAD_RECORD_SIZE);
  while (n < 0 && errno == EINTR);
  if (n == 0) {
    cad_log("\ncadence: EOF from jobd\n");
    end_lowered(CAD_EOF);
  }
  if (n < 0) {
    cad_log("cadence: no data in control pipe\n");
    end_lowered(CAD_READ_ERROR);
  }
  buf[n] = '\0';
  int pid = 0;
  if (!cad_parse_record(buf, &pid)) return;
  last_pid = pid;
  int rc = cad_check_owner(pid, owner_uid);
  if (rc != 0) end_lowered(rc);
  if (pm_add_user_pid(&multiple_pid_record, pid) != 0) end_lowered(CAD_RAISE_NEW);
  if (pm_setpriority(pid, params.high_priority, SCHED_RR) != 0) end_lowered(CAD_RAISE_NEW);
}

// The high phase: raise, then wait to the next boundary; a record starts it
// again.  Returns when the phase ended (lowered) or the cycle must stop.
void high_phase() {
  for (;;) {
    pm_mult_raise_priority();
    switch (wait_sliced(pm_setup_raise_time())) {
      case W_TIMEOUT: pm_mult_lower_priority(); return;
      case W_READY: read_record(); continue;
      case W_INTR: doit = 0; return;
      case W_ERROR:
        cad_log("cadence: select error\n");
        end_lowered(CAD_SELECT_ERROR);
    }
  }
}

[[noreturn]] void duty_cycle() {
  for (;;) {
    if (!doit) end_lowered(exit_code);
    switch (wait_sliced(static_cast<int64_t>(times.downtime))) {
      case W_TIMEOUT: break;
      case W_READY: read_record(); break;
      case W_INTR: doit = 0; break;
      case W_ERROR:
        cad_log("cadence: poll error\n");
        doexit(CAD_POLL_ERROR);
    }
    high_phase();
  }
}

int pipe_fd_from_env() {
  const char *v = getenv("MP_PIPE_IN_PRI");
  if (v == nullptr) return -1;
  char *end = nullptr;
  errno = 0;
  long fd = strtol(v, &end, 10);
  if (end == v || *end != '\0' || errno != 0 || fd < 0 || fd > INT_MAX) return -1;
  return static_cast<int>(fd);
}

}  // namespace

int main(int argc, char **argv) {
  cad_rr_range rr;
  rr.min = sched_get_priority_min(SCHED_RR);
  rr.max = sched_get_priority_max(SCHED_RR);

  uid_t real_uid = getuid();
  gid_t real_gid = getgid();
  deferred_lines early;
  early.begin();
  int code = check_arguments(argc, argv, real_uid);
  early.end();

  sleep_if_asked();

  time_t started = time(nullptr);
  open_log(argc, argv, real_uid, real_gid);
  char when[64];
  cad_log("\nStarting cadence at %s\n", ctime_r(&started, when) != nullptr ? when : "?\n");

  if (code >= CAD_NOT_OWNER) {
    early.write_out();
    doexit(code);
  }
  early.write_out();
  if (pri_setup_sighandlers() != 0) doexit(CAD_NO_HANDLER);
  if (code == CAD_BAD_ARGC) {
    cad_log("cadence: incorrect number of arguments\n");
    cad_log("  cadence user_name priority_values process_id \n");
    doexit(CAD_BAD_ARGC);
  }
  if (code == CAD_BAD_PID) {
    cad_log("cadence: invalid process ID passed: <%s>\n", argv[3]);
    cad_log("  cadence user_name class_name process_id [ msg_level ]\n");
    doexit(CAD_BAD_PID);
  }
  if (setuid(0) != 0) {
    cad_log("cadence: setuid(0) failed! errno = %d\n", errno);
    doexit(CAD_NO_SETUID);
  }

  char value[CAD_VALUE_MAX + 1];
  strncpy(value, argv[2], CAD_VALUE_MAX);
  value[CAD_VALUE_MAX] = '\0';
  cad_log("MP_PRIORITY specified, value is %s \n", value);
  cad_cut_value(argv[2], value);
  cad_literal lit;
  cad_parse_literal(value, &lit);
  read_class_file(argv[1], value, lit, rr);

  times = cad_derive_times(params);
  int pid = cad_parse_pid_arg(argv[3]);
  cad_log("cadence: dispatching priority adjustment parameters\n");
  cad_log("user name: %s; priority value string: %s\n", argv[1], value);
  cad_log("user process id: %d\n", pid);
  cad_log("high priority level and time: %d %6.1lf ms\n", params.high_priority, times.uptime);
  cad_log("low priority level and time: %d %6.1lf ms\n", params.low_priority, times.downtime);
  cad_log("adjustment period: %6.1lf ms\n", times.period);

  if (pm_setpriority(0, params.mylevel, SCHED_RR) != 0) doexit(CAD_OWN_PRIORITY);
  if (pm_add_user_pid(&multiple_pid_record, pid) != 0) doexit(CAD_RAISE_NEW);

  ctl_fd = pipe_fd_from_env();
  if (ctl_fd < 0) {
    cad_log("cadence: can't get environment variable - MP_PIPE_IN_PRI\n");
    doexit(CAD_NO_PIPE_ENV);
  }
  pm_mult_lower_priority();
  duty_cycle();
}
