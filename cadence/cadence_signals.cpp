// Signals of cadence.  A handled signal is written as one byte into a pipe
// that the duty cycle waits on; the cycle then lowers every process and
// ends.  A fault of the program itself (a signal raised by the faulting
// instruction) cannot wait for the cycle: its handler lowers every process
// with plain system calls and ends at once.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cadence.h"

namespace {

int signal_pipe[2] = {-1, -1};

struct named_signal {
  int number;
  const char *name;
};

// The handled signals, in the order they are installed.
const named_signal kHandled[] = {
    {SIGALRM, "SIGALRM"}, {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},       {SIGHUP, "SIGHUP"},
    {SIGILL, "SIGILL"},   {SIGINT, "SIGINT"},   {SIGIOT, "SIGIOT"},       {SIGPIPE, "SIGPIPE"},
    {SIGPROF, "SIGPROF"}, {SIGPWR, "SIGPWR"},   {SIGQUIT, "SIGQUIT"},     {SIGSEGV, "SIGSEGV"},
    {SIGSYS, "SIGSYS"},   {SIGTERM, "SIGTERM"}, {SIGTRAP, "SIGTRAP"},     {SIGUSR1, "SIGUSR1"},
    {SIGUSR2, "SIGUSR2"}, {SIGVTALRM, "SIGVTALRM"}, {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"},
    {SIGWINCH, "SIGWINCH"},
};

bool is_fault(int sig) {
  return sig == SIGBUS || sig == SIGFPE || sig == SIGILL || sig == SIGSEGV || sig == SIGSYS || sig == SIGIOT ||
         sig == SIGTRAP;
}

void pri_sighandler(int sig) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(sig);
  if (write(signal_pipe[1], &byte, 1) != 1) {
    // The pipe is full: a signal is already waiting, which ends the cycle.
  }
  errno = saved;
}

void pri_fault_handler(int sig) {
  int n = multiple_pid_record.count.load();
  const int *pids = multiple_pid_record.pids.load();
  struct sched_param sp;
  sp.sched_priority = 0;
  for (int i = 0; pids != nullptr && i < n; i++) {
    sched_setscheduler(pids[i], SCHED_OTHER, &sp);
    setpriority(PRIO_PROCESS, static_cast<id_t>(pids[i]), 19);
  }
  if (logfile != nullptr) {
    static const char kLine[] = "cadence: fault signal received, processes lowered\nin do_exit code=15\n";
    if (write(fileno(logfile), kLine, sizeof kLine - 1) < 0) {
      // Nothing more can be done about the log on the way out.
    }
  }
  (void)sig;
  _exit(CAD_SIGNAL);
}

}  // namespace

int pri_setup_sighandlers() {
  if (signal_pipe[0] < 0 && pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    cad_log("cadence: Error when setting up to handle %s signal.\n", kHandled[0].name);
    return CAD_NO_HANDLER;
  }
  sigset_t unblock;
  sigemptyset(&unblock);
  for (const named_signal &s : kHandled) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = is_fault(s.number) ? pri_fault_handler : pri_sighandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(s.number, &sa, nullptr) != 0) {
      cad_log("cadence: Error when setting up to handle %s signal.\n", s.name);
      return CAD_NO_HANDLER;
    }
    sigaddset(&unblock, s.number);
  }
  // A starter may have left some of them blocked.
  sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  return 0;
}

int cad_signal_fd() { return signal_pipe[0]; }

int cad_take_signal() {
  unsigned char byte = 0;
  if (signal_pipe[0] < 0 || read(signal_pipe[0], &byte, 1) != 1) return 0;
  return byte;
}
