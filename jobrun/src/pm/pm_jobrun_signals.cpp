// The launcher's signal policy: a signal sent to jobrun is passed on to the
// tasks through the daemons; repeated interrupts turn into termination and
// finally into killing the job.
//
// The handler only records: it counts interrupts, sets pm_terminate where a
// waiting phase must give up, and writes the signal (with the interrupt
// count it saw) to a self-pipe.  The waiting loops (contact, run loop) watch
// the pipe's read end and call pm_handle_signals, which does the work of
// each recorded signal in order, on the main flow: messages, the framed
// requests to the daemons, the stop and the exit.  Only the fifth interrupt
// ends the process from the handler, with _exit(255).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "pm_common.h"
#include "pm_contact.h"
#include "pm_jobrun.h"
#include "pm_manager.h"
#include "pm_manager_revive.h"
#include "pm_respond.h"
#include "pm_tables.h"

volatile sig_atomic_t heard_int = 0;
volatile sig_atomic_t signal_sent = -1;
volatile sig_atomic_t mp_waiting_for_stop = 0;
sigset_t stopsigset;
sigset_t contsigset;

namespace {

int signal_pipe[2] = {-1, -1};

// ---- the handler (records only) -------------------------------------------------
bool in_run_loop() { return pm_respond_flag != 0; }

void record(int sig, int count) {
  if (signal_pipe[1] < 0) return;
  int saved = errno;
  unsigned char rec[2] = {static_cast<unsigned char>(sig), static_cast<unsigned char>(count)};
  ssize_t rc = write(signal_pipe[1], rec, sizeof rec);  // two bytes: one atomic pipe write
  (void)rc;
  errno = saved;
}

// Whether the work of sig makes a waiting phase outside the run loop give
// up.  Set here so that a phase that does not watch the pipe gives up too.
bool terminates_outside_run_loop(int sig, int count) {
  switch (sig) {
    case SIGINT:
      return true;  // the plain SIGINT and the SIGTERMs and kill of the ladder
    case SIGQUIT:
    case SIGTERM:
    case SIGXCPU:
    case SIGXFSZ:
    case SIGPIPE:
    case SIGBUS:
    case SIGSYS:
      return true;
    default:
      (void)count;
      return false;
  }
}

}  // namespace

void pm_mgr_handle(int sig) {
  int count = heard_int;
  if (sig == SIGINT) {
    if (count >= 4) {
      pm_remove_attach_file();
      _exit(255);
    }
    heard_int = count + 1;
  } else {
    heard_int = 0;
  }
  if (!in_run_loop() && terminates_outside_run_loop(sig, count)) pm_terminate = 1;
  if (sig == SIGBUS || sig == SIGSYS || (sig == SIGINT && count == 3)) {
    pm_terminate = 1;
    shutdown_sent = 1;
  }
  record(sig, count);
}

// SIGHUP ends the process by its default action, once the attach file is
// removed.
void pm_hangup_handle(int sig) {
  pm_remove_attach_file();
  signal(sig, SIG_DFL);
  raise(sig);
}

namespace {

// ---- the recorded work (main flow) ----------------------------------------------
void say_errno_text(int err) { _sayMessage_noX(MSG_ERROR, jobrun_cat, 551, strerror(err)); }

void fatal_text(int sig) {
  char text[160];
  const char *d = strsignal(sig);
  snprintf(text, sizeof text, "Partition manager received unexpected signal %d: %s", sig, d != nullptr ? d : "");
  _sayMessage_noX(MSG_ERROR, jobrun_cat, 551, text);
}

// Sends one message to every active first-level daemon.  0, or the
// broadcast's result (negative: only broken connections).
int send_to_daemons(const char *data, int len, int type) {
  if (master_info == nullptr || active == nullptr) return 0;
  return pm_broadcast_active(active, pm_first_level_count(), data, len, type);
}

// A failed send: messages 29 and 551; outside the run loop a failed write
// makes the waiting phase give up.
void send_failed(int r) {
  _sayMessage_noX(MSG_ERROR, jobrun_cat, 29, r);
  say_errno_text(r > 0 ? r : EPIPE);
  if (r > 0 && !in_run_loop()) pm_terminate = 1;
}

int send_signal(int type, int sig) {
  char payload[16];
  int n = snprintf(payload, sizeof payload, "%d\n", sig);
  int r = send_to_daemons(payload, n, type);
  if (r != 0) send_failed(r);
  return r;
}

const char *describe(int sig) {
  const char *d = strsignal(sig);
  return d != nullptr ? d : "";
}

// Acknowledged forwarding of sig (SSM_SIG_REQ); one request at a time.
void forward_ack(int sig) {
  if (!in_run_loop()) pm_terminate = 1;
  _sayMessage_noX(MSG_INFO, jobrun_cat, 30, sig, describe(sig));
  if (signal_sent != -1) {
    _sayMessage_noX(MSG_ATTENTION, jobrun_cat, 558, sig, static_cast<int>(signal_sent));
    return;
  }
  signal_sent = sig;
  send_signal(SSM_SIG_REQ, sig);
}

// Plain forwarding of sig (SSM_SIG_NOACK).
void forward_plain(int sig) {
  if (!in_run_loop() && (sig == SIGINT || sig == SIGXCPU || sig == SIGXFSZ)) pm_terminate = 1;
  _sayMessage_noX(MSG_INFO, jobrun_cat, 30, sig, describe(sig));
  if (signal_sent != -1) {
    _sayMessage_noX(MSG_ATTENTION, jobrun_cat, 558, sig, static_cast<int>(signal_sent));
    return;
  }
  send_signal(SSM_SIG_NOACK, sig);
}

// The tasks are killed and the daemons told to exit; the waiting phase then
// sees the lost daemons and pm_terminate.
void fatal_path(int sig) {
  fatal_text(sig);
  pm_terminate = 1;
  shutdown_sent = 1;
  if (send_signal(SSM_SIG_NOACK, SIGKILL) < 0) return;
  int r = send_to_daemons(nullptr, 0, SSM_JOBD_EXIT);
  if (r != 0) send_failed(r);
}

void interrupt(int count) {
  switch (count) {
    case 0: forward_plain(SIGINT); break;
    case 1:
    case 2: forward_ack(SIGTERM); break;
    default: fatal_path(SIGKILL); break;
  }
}

void stop_request() {
  sigprocmask(SIG_BLOCK, &stopsigset, nullptr);
  _sayMessage_noX(MSG_INFO, jobrun_cat, 114);
  if (signal_sent != -1) {
    _sayMessage_noX(MSG_ATTENTION, jobrun_cat, 558, SIGSTOP, static_cast<int>(signal_sent));
    // The refused stop leaves the terminal's stop key usable again.
    sigset_t tstp;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &tstp, nullptr);
    return;
  }
  signal_sent = SIGSTOP;
  mp_waiting_for_stop = 1;
  send_signal(SSM_SIG_REQ, SIGSTOP);
}

void continued() {
  signal_sent = -1;
  char payload[] = "18\n";
  int r = send_to_daemons(payload, 3, SSM_SIG_NOACK);
  if (r != 0) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 29, r);
    say_errno_text(r > 0 ? r : EPIPE);
  }
  if (r < 0) return;
  sigprocmask(SIG_UNBLOCK, &stopsigset, nullptr);
  if (r > 0 && !in_run_loop()) pm_terminate = 1;
}

void debug_line(int sig) {
  time_t now = time(nullptr);
  char when[32];
  if (ctime_r(&now, when) == nullptr) when[0] = '\0';
  when[strcspn(when, "\n")] = '\0';
  _sayDebug_noX(1, "%s: In pm_mgr_handle, signal %d", when, sig);
}

void work(int sig, int count) {
  if (sig != SIGPIPE) debug_line(sig);
  switch (sig) {
    case SIGINT: interrupt(count); break;
    case SIGQUIT:
      if (count > 0) pm_exit(255);
      forward_ack(SIGQUIT);
      break;
    case SIGTERM: forward_ack(SIGTERM); break;
    case SIGTSTP: stop_request(); break;
    case SIGCONT: continued(); break;
    case SIGBUS:
    case SIGSYS: fatal_path(sig); break;
    case SIGFPE: fatal_text(SIGFPE); break;
    case SIGPIPE:
      if (!in_run_loop()) pm_terminate = 1;
      break;
    case SIGALRM:
    case SIGTTIN: break;
    case SIGUSR1:
    case SIGUSR2:
    case SIGXCPU:
    case SIGPROF:
    case SIGVTALRM: forward_plain(sig); break;
    default: break;
  }
}

int respond_wake() {
  pm_handle_signals();
  return 0;
}

// ---- installation ------------------------------------------------------------------
struct install_entry {
  int sig;
  char action;  // 'A', 'B' or 'D'
  int message;
};

constexpr install_entry table[] = {
    {SIGINT, 'A', 38},   {SIGQUIT, 'A', 39},  {SIGILL, 'D', 40},   {SIGTRAP, 'D', 41},   {SIGABRT, 'D', 42},
    {SIGFPE, 'A', 44},   {SIGBUS, 'A', 45},   {SIGSEGV, 'D', 46},  {SIGSYS, 'A', 47},    {SIGPIPE, 'B', 48},
    {SIGALRM, 'A', 49},  {SIGTERM, 'A', 50},  {SIGURG, 'D', 51},   {SIGTSTP, 'A', 52},   {SIGCONT, 'A', 53},
    {SIGCHLD, 'D', 54},  {SIGTTIN, 'B', 55},  {SIGTTOU, 'D', 55},  {SIGIO, 'D', 56},     {SIGXCPU, 'A', 57},
    {SIGXFSZ, 'D', 57},  {SIGWINCH, 'D', 59}, {SIGUSR1, 'A', 61},  {SIGUSR2, 'A', 62},   {SIGPROF, 'A', 63},
    {SIGVTALRM, 'A', 65},
};

int failed(int message, int rc) {
  int err = errno;
  _sayMessage_noX(MSG_ERROR, jobrun_cat, message);
  say_errno_text(err);
  return rc < 0 ? rc : -1;
}

int open_signal_pipe() {
  if (signal_pipe[0] >= 0) return 0;
  if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  pm_respond_wake_fd = signal_pipe[0];
  pm_respond_wake = respond_wake;
  pm_contact_wake_fd = signal_pipe[0];
  pm_contact_wake = pm_handle_signals;
  return 0;
}

}  // namespace

int pm_signal_fd() { return signal_pipe[0]; }

void pm_handle_signals() {
  unsigned char buf[128];  // even: the records are two bytes each
  for (;;) {
    if (signal_pipe[0] < 0) return;
    ssize_t n = read(signal_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t i = 0; i + 1 < n; i += 2) work(buf[i], buf[i + 1]);
  }
}

int pm_set_mgr_handle() {
  struct sigaction a {}, b {}, d {};
  a.sa_handler = pm_mgr_handle;
  a.sa_flags = SA_RESTART;
  sigemptyset(&a.sa_mask);
  b.sa_handler = pm_mgr_handle;
  b.sa_flags = 0;
  sigemptyset(&b.sa_mask);
  d.sa_handler = SIG_DFL;
  d.sa_flags = SA_RESTART;
  sigemptyset(&d.sa_mask);

  signal_sent = -1;
  if (open_signal_pipe() != 0) return failed(556, -1);
  sigemptyset(&stopsigset);
  sigaddset(&stopsigset, SIGTSTP);
  sigaddset(&stopsigset, SIGCONT);
  sigemptyset(&contsigset);
  sigaddset(&contsigset, SIGCONT);
  int rc = sigprocmask(SIG_BLOCK, &stopsigset, nullptr);
  if (rc != 0) return failed(556, rc);
  for (const install_entry &e : table) {
    const struct sigaction *act = e.action == 'A' ? &a : e.action == 'B' ? &b : &d;
    rc = sigaction(e.sig, act, nullptr);
    if (rc != 0) return failed(e.message, rc);
  }
  // Under the checkpoint product SIGVTALRM announces a checkpoint.
  if (rum) {
    struct sigaction c {};
    c.sa_handler = pm_handle_ckpt_sig;
    c.sa_flags = SA_RESTART;
    sigemptyset(&c.sa_mask);
    rc = sigaction(SIGVTALRM, &c, nullptr);
    if (rc != 0) return failed(65, rc);
  }
  struct sigaction h {};
  h.sa_handler = pm_hangup_handle;
  sigemptyset(&h.sa_mask);
  sigaction(SIGHUP, &h, nullptr);  // the default action stays if this fails
  return 0;
}
