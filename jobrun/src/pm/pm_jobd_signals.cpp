// The buffers of the connection to the parent, the standard-input time-out
// and the daemon's signal handlers.  The handlers only record the signal (a
// flag and a byte on the signal pipe); the waits of the daemon watch that
// pipe and do the work of the signal in the main flow.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "pm_jobd_jobenv.h"
#include "pm_jobd_loop.h"
#include "pm_tables.h"

int stdin_timeout = 2;
long long jobd_end_deadline_ms = 0;

long long jobd_now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
volatile sig_atomic_t jobd_sigchld_seen = 0;
volatile sig_atomic_t jobd_termsig_seen = 0;
volatile sig_atomic_t jobd_sigpipe_seen = 0;
struct sigaction jobd_chld_action;        // with SA_NOCLDSTOP
struct sigaction jobd_chld_stop_action;   // without it, for the debugger stop
static int signal_pipe[2] = {-1, -1};

int jobd_signal_fd() { return signal_pipe[0]; }

static void note_signal() {
  if (signal_pipe[1] < 0) return;
  int saved = errno;
  char b = 0;
  ssize_t rc = write(signal_pipe[1], &b, 1);  // a full pipe already wakes the reader
  (void)rc;
  errno = saved;
}

void pm_jobdhandler(int) {
  jobd_sigchld_seen = 1;
  note_signal();
}

void pm_termhandler(int sig) {
  jobd_termsig_seen = sig;
  note_signal();
}

void pm_just_catch_hndlr(int sig) {
  jobd_sigpipe_seen = sig;
  note_signal();
}

void sigact_err() {
  int err = errno;
  jobd_error_report(208, strerror(err));
}

static long env_number(const char *name, bool *set) {
  const char *v = pm_job_getenv(name);
  *set = v != nullptr;
  return v != nullptr ? strtol(v, nullptr, 10) : 0;
}

static int sndbuf_factor(int masters) {
  if (masters <= 1) return 256;
  if (masters == 2) return 128;
  if (masters <= 4) return 64;
  if (masters <= 8) return 32;
  if (masters <= 16) return 16;
  if (masters <= 32) return 8;
  return 4;
}

int jobd_sndbuf_size(int mss, int masters) { return mss * sndbuf_factor(masters); }

int jobd_rcvbuf_size(int mss, int current) {
  if (current < 4 * mss) return 4 * mss;
  if (current > 256 * mss) return 256 * mss;
  return current;
}

[[noreturn]] static void sockopt_failed(int number) {
  jobd_error_report(number, strerror(errno));
  jobd_exit(1);
}

static int read_mss() {
  int mss = 0;
  socklen_t len = sizeof mss;
  if (getsockopt(1, IPPROTO_TCP, TCP_MAXSEG, &mss, &len) != 0) sockopt_failed(206);
  return mss;
}

static void set_buffer(int option, int size, const char *name) {
  if (size == 0) return;
  if (setsockopt(1, SOL_SOCKET, option, &size, sizeof size) != 0) sockopt_failed(205);
  jobd_log("STDOUT socket %s set to %d\n", name, size);
}

void jobd_set_socket_buffers() {
  bool set = false;
  long snd = -1;
  long v = env_number("MP_SNDBUF", &set);
  if (set) {
    snd = v == 0 ? 20000 : v;
  } else {
    v = env_number("MP_JOBD_SNDBUF", &set);
    if (set) snd = v;
  }
  if (snd == -1) snd = jobd_sndbuf_size(read_mss(), masters_count);
  set_buffer(SO_SNDBUF, static_cast<int>(snd), "SO_SNDBUF");

  long rcv = -1;
  v = env_number("MP_JOBD_RCVBUF", &set);
  if (set) rcv = v;
  if (rcv == -1) {
    int mss = read_mss();
    int current = 0;
    socklen_t len = sizeof current;
    if (getsockopt(1, SOL_SOCKET, SO_RCVBUF, &current, &len) != 0) sockopt_failed(206);
    rcv = jobd_rcvbuf_size(mss, current);
  }
  set_buffer(SO_RCVBUF, static_cast<int>(rcv), "SO_RCVBUF");

  v = env_number("MP_S_STDIN_TIMEOUT", &set);
  stdin_timeout = (set && v != 0) ? static_cast<int>(v) : 2;
}

void set_termsig(const struct sigaction *action) {
  static const int sigs[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGXCPU, SIGUSR1};
  for (int s : sigs) {
    if (sigaction(s, action, nullptr) != 0) {
      sigact_err();
      jobd_exit(1);
    }
  }
}

static void install(int sig, const struct sigaction *action, struct sigaction *old) {
  if (sigaction(sig, action, old) != 0) {
    sigact_err();
    jobd_exit(1);
  }
}

void jobd_setup_signals() {
  if (signal_pipe[0] < 0) {
    if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      sigact_err();
      jobd_exit(1);
    }
  }
  memset(&jobd_chld_stop_action, 0, sizeof jobd_chld_stop_action);
  jobd_chld_stop_action.sa_handler = pm_jobdhandler;
  jobd_chld_stop_action.sa_flags = SA_RESTART;
  sigemptyset(&jobd_chld_stop_action.sa_mask);
  struct sigaction replaced;
  install(SIGCHLD, &jobd_chld_stop_action, &replaced);
  jobd_chld_action = jobd_chld_stop_action;
  jobd_chld_action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  install(SIGCHLD, &jobd_chld_action, nullptr);

  struct sigaction term;
  memset(&term, 0, sizeof term);
  term.sa_handler = pm_termhandler;
  term.sa_flags = SA_RESTART;
  sigemptyset(&term.sa_mask);
  set_termsig(&term);

  struct sigaction pipe_action;
  memset(&pipe_action, 0, sizeof pipe_action);
  pipe_action.sa_handler = pm_just_catch_hndlr;
  pipe_action.sa_flags = SA_RESTART;
  sigemptyset(&pipe_action.sa_mask);
  install(SIGPIPE, &pipe_action, nullptr);
}

void jobd_termsig_set(sigset_t *set) {
  sigemptyset(set);
  sigaddset(set, SIGINT);
  sigaddset(set, SIGQUIT);
  sigaddset(set, SIGTERM);
  sigaddset(set, SIGHUP);
  sigaddset(set, SIGXCPU);
}

void jobd_block_termsigs(bool block) {
  sigset_t set;
  jobd_termsig_set(&set);
  sigprocmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

int jobd_signal_task(int i, int sig) {
  const task_info_t *t = &task_info[i];
  // Once the leader was reaped its process id, and so the group id, may
  // belong to anyone: a reaped task is never signalled.
  if (t->exited) return 0;
  // A reported message-passing pid is used only when it belongs to the
  // task's own process group.
  if (t->msg_passing_pid > 0 && t->forked_pid > 0 && getpgid(t->msg_passing_pid) == t->forked_pid)
    return kill(t->msg_passing_pid, sig);
  if (t->forked_pid > 0) return kill(-t->forked_pid, sig);
  return 0;
}

// Ends a task: SIGTERM by the daemon's rule and, when the message-passing
// process is not the forked one, to the whole process group as well.
void jobd_terminate_task(int i) {
  const task_info_t *t = &task_info[i];
  if (t->exited) return;
  jobd_signal_task(i, SIGTERM);
  if (t->forked_pid > 0 && t->forked_pid != t->msg_passing_pid) kill(-t->forked_pid, SIGTERM);
}

// The work of the termination handler: the started tasks are continued and
// told to end, and no further job step follows; with no task to stop the
// daemon ends at once.
static void termination_work(int sig) {
  jobd_log("in pm_termhandler(), signal %d\n", sig);
  int signalled = 0;
  for (int i = 0; task_info != nullptr && i < num_tasks; i++) {
    if (task_info[i].started != 1 || task_info[i].exited) continue;
    jobd_signal_task(i, SIGCONT);
    jobd_log("in pm_termhandler(), send SIGTERM to task\n");
    jobd_signal_task(i, SIGTERM);
    newjob = 0;
    signalled++;
  }
  if (signalled == 0) jobd_exit(1);
  // However the step is stuck (a parent that reads nothing, say), the
  // daemon ends within the tasks' grace time.
  if (jobd_end_deadline_ms == 0) jobd_end_deadline_ms = jobd_now_ms() + JOBD_TASK_END_GRACE_MS;
}

void jobd_handle_signals() {
  char drain[64];
  while (signal_pipe[0] >= 0 && read(signal_pipe[0], drain, sizeof drain) > 0) {
  }
  if (jobd_sigpipe_seen) {
    jobd_log("in pm_just_catch_hndlr(), signal is %d\n", static_cast<int>(jobd_sigpipe_seen));
    jobd_sigpipe_seen = 0;
  }
  if (jobd_termsig_seen) {
    int sig = jobd_termsig_seen;
    jobd_termsig_seen = 0;
    termination_work(sig);
  }
}

int jobd_wait_for_input(int fd, int timeout_ms) {
  for (;;) {
    jobd_handle_signals();
    if (jobd_up_flush() != 0) return -1;
    // What is queued for the parent leaves meanwhile.
    struct pollfd p[3] = {{fd, POLLIN, 0},
                          {signal_pipe[0], POLLIN, 0},
                          {jobd_up_pending() ? jobd_parent_wfd : -1, POLLOUT, 0}};
    int rc = poll(p, 3, timeout_ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return rc;
    if (p[0].revents != 0) return 1;
  }
}
