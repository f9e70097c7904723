// Starting and feeding the priority adjuster.  The daemon runs as root and
// the adjuster runs as root, so what a task reports is checked first: only a
// process of the task's own process group is signalled or handed over, and
// the adjuster starts with a clean environment and only its two pipe ends.
#include "pm_jobd_priority.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pm_jobd_jobenv.h"
#include "pm_jobd_loop.h"
#include "pm_paths.h"

int second_pripid = 0;
int ctl_pipe_par_chd_pri[2] = {-1, -1};
int ctl_pipe_chd_par_pri[2] = {-1, -1};

namespace {

constexpr int PRIORITY_VALUE_MAX = 1023;
char *pribuf = nullptr;

// The settings of the job that reach the adjuster; nothing else of the
// job's environment does.
const char *const kPassedSettings[] = {"MP_PRIORITY_LOG", "MP_CADENCE_LOG_FILE", "MP_PRI_SLEEP"};

// The record for the adjuster: the report's text, NUL-padded to 32 bytes.
void feed(const char *text) {
  char rec[SSM_CHILD_PID_PAYLOAD] = {0};
  size_t n = strnlen(text, sizeof rec);
  memcpy(rec, text, n);
  ssize_t rc = write(ctl_pipe_par_chd_pri[1], rec, sizeof rec);
  (void)rc;  // the adjuster may have ended; its end is only logged
}

// Looks the class up in the class file (steps 6 to 8); false when the start
// is refused this time.
bool class_allowed(int taskid, const char *value, bool explicit_form) {
  FILE *in = fopen(PM_PRIORITY_FILE, "re");
  if (in == nullptr) {
    jobd_report_from(taskid, MSG_ATTENTION, 260, PM_PRIORITY_FILE);
    return false;
  }
  if (!explicit_form && !jobd_priority_record(in, username != nullptr ? username : "", value)) {
    jobd_report_from(taskid, MSG_ATTENTION, 261, username != nullptr ? username : "", value);
    fclose(in);
    return false;
  }
  fclose(in);
  return true;
}

// A descriptor stays open across the execution only when asked for.
void set_cloexec(int fd, bool on) {
  int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC));
}

// Every descriptor from first on is closed at the execution.
void cloexec_from(int first) {
  if (close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  long max = sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = first; fd < max; fd++) set_cloexec(fd, true);
}

std::vector<std::string> adjuster_environment(int in_fd, int out_fd) {
  std::vector<std::string> env = {
      "MP_PIPE_IN_PRI=" + std::to_string(in_fd),
      "MP_PIPE_OUT_PRI=" + std::to_string(out_fd),
      "PATH=/usr/bin:/bin",
      "LANG=C",
  };
  for (const char *name : kPassedSettings) {
    const char *v = pm_job_getenv(name);
    if (v != nullptr) env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

// The new process (step 14): /dev/null on 0 to 2, the control pipe's read
// end on 3, the reverse pipe's write end on 4, nothing else; default signal
// handling; then the adjuster.  The log line goes out first, while the log
// still has its own descriptor (often 3, which the pipe end replaces).
// A failed execution is told to the daemon through the close-on-exec pipe
// `failed` (result and errno), which reports it: the new process never writes
// to the connection the daemon shares with it.
[[noreturn]] void exec_adjuster(int failed, const char *value, const char *klass, int pid) {
  std::string pidtext = std::to_string(pid);
  jobd_log("invoking priority adjustment for class %s, pid %s\n", klass, pidtext.c_str());
  int in = fcntl(ctl_pipe_par_chd_pri[0], F_DUPFD_CLOEXEC, 5);
  int out = fcntl(ctl_pipe_chd_par_pri[1], F_DUPFD_CLOEXEC, 5);
  failed = fcntl(failed, F_DUPFD_CLOEXEC, 5);
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (in < 0 || out < 0 || null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0 ||
      dup2(in, 3) != 3 || dup2(out, 4) != 4)
    _exit(0);
  cloexec_from(5);

  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; sig++) signal(sig, SIG_DFL);

  std::vector<std::string> env = adjuster_environment(3, 4);
  std::vector<char *> envp;
  for (std::string &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char *argv[] = {const_cast<char *>(PM_CADENCE), username != nullptr ? username : const_cast<char *>(""),
                  const_cast<char *>(value), pidtext.data(), nullptr};
  int result[2] = {execve(PM_CADENCE, argv, envp.data()), errno};
  if (write(failed, result, sizeof result) < 0) _exit(0);
  _exit(0);
}

// Waits until the adjuster's process has executed the program (its end of
// `failed` closes) or reports why it could not.
void report_failed_exec(int taskid, int failed) {
  int result[2];
  ssize_t n;
  do n = read(failed, result, sizeof result);
  while (n < 0 && errno == EINTR);
  close(failed);
  if (n != static_cast<ssize_t>(sizeof result)) return;
  jobd_report_from(taskid, MSG_ERROR, 254, result[0], result[1]);
  jobd_log("error on exec invocation: rc = %d, errno = %d\n", result[0], result[1]);
}

// Steps 9 to 14: the start of the adjuster for the pid of task t.
void start_adjuster(task_info_t *t, const char *value, const char *klass) {
  jobd_report_from(t->taskid, MSG_INFO, 257);
  const char *cnxlib = pm_job_getenv("MP_CNXLIB");
  if (cnxlib != nullptr && strcmp(cnxlib, "us") != 0) jobd_report_from(t->taskid, MSG_ATTENTION, 258);
  // Close-on-exec: tasks of this and later steps never hold the pipes.
  if (pipe2(ctl_pipe_chd_par_pri, O_CLOEXEC) != 0 || pipe2(ctl_pipe_par_chd_pri, O_CLOEXEC) != 0) {
    jobd_report_from(t->taskid, MSG_ERROR, 642, strerror(errno));
    jobd_exit(1);
  }
  int failed[2];
  if (pipe2(failed, O_CLOEXEC) != 0) {
    jobd_report_from(t->taskid, MSG_ERROR, 642, strerror(errno));
    jobd_exit(1);
  }
  fflush(nullptr);
  int child = fork();
  if (child < 0) jobd_exit(1);
  if (child == 0) exec_adjuster(failed[1], value, klass, t->msg_passing_pid);
  close(failed[1]);
  report_failed_exec(t->taskid, failed[0]);
  prichild = child;
  fcntl(ctl_pipe_chd_par_pri[0], F_SETFL, O_NONBLOCK);
  // A full pipe drops a record rather than stopping the daemon.
  fcntl(ctl_pipe_par_chd_pri[1], F_SETFL, O_NONBLOCK);
  jobd_log("priority fork completed\n");
  jobd_log("parent: my child's pid is %d\n", child);
  close(ctl_pipe_chd_par_pri[1]);
  ctl_pipe_chd_par_pri[1] = -1;
  close(ctl_pipe_par_chd_pri[0]);
  ctl_pipe_par_chd_pri[0] = -1;
}

}  // namespace

int jobd_reported_pid(const char *text) {
  const char *end = strchr(text, ' ');
  size_t n = end != nullptr ? static_cast<size_t>(end - text) : strlen(text);
  if (n == 0 || n > 10) return -1;
  int64_t v = 0;  // ten digits fit in 64 bits on every build
  for (size_t i = 0; i < n; i++) {
    if (text[i] < '0' || text[i] > '9') return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v <= INT_MAX ? static_cast<int>(v) : -1;
}

bool jobd_priority_record(FILE *in, const char *user, const char *klass) {
  char line[PRIORITY_VALUE_MAX + 1];
  while (fgets(line, sizeof line, in) != nullptr) {
    if (line[0] == '#' || line[0] == '!' || line[0] == '\n') continue;
    char *save = nullptr;
    const char *row_user = strtok_r(line, " \t\n", &save);
    const char *row_class = row_user != nullptr ? strtok_r(nullptr, " \t\n", &save) : nullptr;
    if (row_class == nullptr || strcmp(row_class, klass) != 0) continue;
    if (strcmp(row_user, "*") == 0) return true;
    if (strcmp(row_user, user) == 0) {
      jobd_log("Found record for user %s class %s  \n", user, klass);
      return true;
    }
  }
  return false;
}

void jobd_child_pid_report(task_info_t *t, const char *payload, int len) {
  // The payload is a text of the task's: copied with a bound, NUL-terminated.
  size_t n = len > 0 ? strnlen(payload != nullptr ? payload : "", static_cast<size_t>(len)) : 0;
  free(pribuf);
  pribuf = static_cast<char *>(malloc(n + 1));
  if (pribuf == nullptr) return;
  if (n > 0) memcpy(pribuf, payload, n);
  pribuf[n] = '\0';

  // Only a process of the task's own group is the task's: any other pid is
  // neither signalled nor handed to the adjuster.
  int pid = jobd_reported_pid(pribuf);
  if (pid <= 1 || t->forked_pid <= 0 || getpgid(pid) != t->forked_pid) {
    jobd_log("parent: SSM_CHILD_PID <%s> of task %d is not a process of the task; ignored\n", pribuf, t->taskid);
    return;
  }
  t->msg_passing_pid = pid;
  if (n <= 7)
    jobd_log("parent: SSM_CHILD_PID: %d\n", pid);
  else
    jobd_log("parent: SSM_CHILD_PID, thread id: %s\n", pribuf);

  if (second_pripid == 1) {
    feed(pribuf);
    return;
  }
  const char *setting = pm_job_getenv("MP_PRIORITY");
  if (setting == nullptr) return;
  char value[PRIORITY_VALUE_MAX + 1];
  snprintf(value, sizeof value, "%s", setting);
  jobd_log("MP_PRIORITY specified, value is %s \n", value);
  // The explicit form needs no class record; the log names its high
  // priority as the class.
  char klass[PRIORITY_VALUE_MAX + 1];
  snprintf(klass, sizeof klass, "%s", value);
  bool explicit_form = strchr(klass, ':') != nullptr;
  if (explicit_form) *strchr(klass, ':') = '\0';
  if (!class_allowed(t->taskid, value, explicit_form)) return;
  second_pripid = 1;
  start_adjuster(t, value, klass);
}
