// The stopped start of the tasks for a debugger: every task, traced from
// before its exec, is counted as it stops, released stopped, and the
// launcher hears SSM_CHILD_STOPPED once this daemon's tasks and those of
// its whole branch are stopped.
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pm_jobd_dbgstop.h"
#include "pm_jobd_jobenv.h"
#include "pm_jobd_loop.h"
#include "pm_jobd_tasks.h"

namespace {

bool counting = false;  // the child-signal handling only counts stops
int stop_target = 0;    // tasks forked in this step
bool action_changed = false;
struct sigaction saved_action;

bool child_gone(int j) { return master_exited != nullptr && master_exited[j]; }

void restore_action() {
  counting = false;
  if (!action_changed) return;
  action_changed = false;
  if (sigaction(SIGCHLD, &saved_action, nullptr) != 0) {
    sigact_err();
    jobd_exit(1);
  }
}

// Releases the traced tasks, left stopped.
void detach_tasks() {
  for (int i = 0; i < num_tasks; i++) {
    task_info_t *t = &task_info[i];
    if (t->forked_pid <= 0 || t->exited || t->not_stopped) continue;
    if (ptrace(PTRACE_DETACH, t->forked_pid, nullptr, reinterpret_cast<void *>(static_cast<long>(SIGSTOP))) != 0)
      jobd_log("ptrace detach (parent) failed, errno = %d\n", errno);
    t->not_stopped = 1;  // released: no longer this daemon's tracee
  }
}

// Every way out of the wait: the tasks leave tracing (stopped, so that the
// daemon's end continues and ends them) and the child-signal action is back.
[[noreturn]] void leave() {
  detach_tasks();
  restore_action();
  jobd_exit(1);
}

// The launcher's SSM_SEND_CHILD_STOPPED, passed on to the child daemons.
void read_send_child_stopped() {
  free(SSM_read_buf);
  SSM_read_buf = nullptr;
  int rc = jobd_parent_read(&SSM_read_buf, &SSM_byte, &SSM_type, &SSM_srce, &SSM_dest);
  if (rc != 0 || SSM_type != SSM_SEND_CHILD_STOPPED) {
    jobd_log("%d: error reading send_child_stopped, SSM_type is %d, rc from SSM read is %d\n", my_taskid,
             SSM_type, rc);
    leave();
  }
  jobd_log("%d: I've read SSM_SEND_CHILD_STOPPED \n", my_taskid);
  for (int j = 0; j < nextSpawn; j++) {
    if (child_gone(j)) continue;
    pm_master *m = jobd_child(j);
    if (pm_SSM_write(m->fd, nullptr, 0, SSM_SEND_CHILD_STOPPED, SSM_HOME_NODE, m->taskid) != 0) {
      jobd_report_from(m->taskid, MSG_ERROR, 655, m->taskid);
      leave();
    }
  }
}

// One frame of child daemon j: its SSM_CHILD_STOPPED, or anything for the
// launcher (passed up).  Returns true for SSM_CHILD_STOPPED.
bool read_child(int j) {
  pm_master *m = jobd_child(j);
  char *data = nullptr;
  int len = 0, type = 0, srce = 0, dest = 0;
  int rc = pm_SSM_read(m->fd, &data, &len, &type, &srce, &dest);
  if (rc != 0) {
    free(data);
    jobd_log("child daemon %d lost during the debugger stop, rc = %d\n", m->taskid, rc);
    jobd_report_from(m->taskid, MSG_ERROR, 650, m->taskid);
    leave();
  }
  if (type == SSM_CHILD_STOPPED) {
    free(data);
    jobd_log("%d: child daemon %d has its tasks stopped\n", my_taskid, m->taskid);
    return true;
  }
  rc = jobd_up_frame(data, len, type, srce, dest);
  free(data);
  if (rc != 0) {
    jobd_error_report(649, m->taskid);
    leave();
  }
  return false;
}

struct StopWait {
  bool released = false;   // every task stopped and detached
  bool told = false;       // SSM_SEND_CHILD_STOPPED read and passed on
  std::vector<char> answered;
  int waiting_children = 0;
};

// One wait of the stop: the child signal (unblocked only here), the
// launcher's connection, the signal pipe and the child daemons.
void wait_once(StopWait &w, bool nocldstop) {
  std::vector<struct pollfd> p(2 + static_cast<size_t>(nextSpawn > 0 ? nextSpawn : 0));
  // Before the tasks are released only the end of the connection is
  // watched; SSM_SEND_CHILD_STOPPED is read once they are.
  p[0] = {0, static_cast<short>(w.released && !w.told ? POLLIN : POLLRDHUP), 0};
  p[1] = {jobd_signal_fd(), POLLIN, 0};
  for (int j = 0; j < nextSpawn; j++)
    p[2 + static_cast<size_t>(j)] = {w.answered[static_cast<size_t>(j)] ? -1 : jobd_child(j)->fd, POLLIN, 0};
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  sigdelset(&mask, SIGCHLD);
  struct timespec recheck = {0, JOBD_NOCLDSTOP_RECHECK_MS * 1000000L};
  // Without stop notifications the stops are looked for at intervals.
  int rc = ppoll(p.data(), p.size(), nocldstop && !w.released ? &recheck : nullptr, &mask);
  int err = errno;
  if (nocldstop) jobd_sigchld_seen = 1;
  if (jobd_sigchld_seen) {
    jobd_sigchld_seen = 0;
    jobd_collect_exits();
  }
  if (rc < 0 && err != EINTR) {
    jobd_error_report(643, err);
    leave();
  }
  if (rc <= 0) return;
  if (p[1].revents != 0) {
    jobd_handle_signals();
    // A termination signal: the daemon ends (it ends the tasks).
    if (jobd_end_deadline_ms != 0) leave();
  }
  if (p[0].revents & (POLLHUP | POLLRDHUP | POLLERR)) {
    jobd_log("%d: launcher lost during the debugger stop\n", my_taskid);
    if (jobdlog) jobd_say(MSG_DEST_FILE, MSG_ERROR, 644, -1);
    leave();
  }
  if (p[0].revents & POLLIN) {
    read_send_child_stopped();
    w.told = true;
  }
  for (int j = 0; j < nextSpawn; j++) {
    if (w.answered[static_cast<size_t>(j)] || !(p[2 + static_cast<size_t>(j)].revents & (POLLIN | POLLHUP | POLLERR)))
      continue;
    if (read_child(j)) {
      w.answered[static_cast<size_t>(j)] = 1;
      w.waiting_children--;
    }
  }
}

}  // namespace

bool jobd_debug_counting() { return counting && num_stopped < stop_target; }

void jobd_count_stopped(int i) {
  task_info_t *t = &task_info[i];
  jobd_log("SIGCHILD and debug_stop_required for task %d, PID: %d\n", t->taskid, t->forked_pid);
  if (!t->not_stopped) return;  // counted already
  t->not_stopped = 0;
  num_stopped++;
}

void jobd_debugger_stop() {
  if (debug_stop_reqd != 1) return;
  bool nocldstop = pm_job_getenv("MP_S_NOCLDSTOP") != nullptr;
  if (!nocldstop) {
    if (sigaction(SIGCHLD, &jobd_chld_stop_action, &saved_action) != 0) {
      sigact_err();
      jobd_exit(1);
    }
    action_changed = true;
  }
  num_stopped = 0;
  stop_target = 0;
  for (int i = 0; i < num_tasks; i++)
    if (task_info[i].forked_pid > 0 && !task_info[i].exited) stop_target++;
  StopWait w;
  w.answered.assign(static_cast<size_t>(nextSpawn > 0 ? nextSpawn : 0), 0);
  for (int j = 0; j < nextSpawn; j++) {
    if (child_gone(j))
      w.answered[static_cast<size_t>(j)] = 1;
    else
      w.waiting_children++;
  }
  jobd_log("%d: about to wait for child to stop...\n", my_taskid);
  counting = true;
  jobd_sigchld_seen = 1;  // stops that came before the wait
  for (;;) {
    if (jobd_sigchld_seen) {
      jobd_sigchld_seen = 0;
      jobd_collect_exits();
    }
    if (!w.released && num_stopped >= stop_target) {
      counting = false;
      detach_tasks();
      w.released = true;
      jobd_log("%d: all child tasks have stopped ...\n", my_taskid);
    }
    if (w.released && w.told && w.waiting_children == 0) break;
    // The parent's frames are read through a buffer: one that is there
    // already is not waited for.
    if (w.released && !w.told && jobd_parent_has_frame()) {
      read_send_child_stopped();
      w.told = true;
      continue;
    }
    wait_once(w, nocldstop);
  }
  int rc = jobd_up_frame(nullptr, 0, SSM_CHILD_STOPPED, my_taskid, SSM_HOME_NODE);
  if (rc == 0) rc = jobd_up_flush();
  if (rc != 0) {
    jobd_log("error sending SSM_CHILD_STOPPED for task %d, rc is %d\n", my_taskid, rc);
    leave();
  }
  jobd_log("%d: I've sent SSM_CHILD_STOPPED \n", my_taskid);
  restore_action();
}

void jobd_continue_if_stopped(int i, int sig) {
  const task_info_t *t = &task_info[i];
  if (t->exited || t->forked_pid <= 0) return;
  if (sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU || sig == SIGCONT) return;
  char path[64], stat[256];
  snprintf(path, sizeof path, "/proc/%d/stat", t->forked_pid);
  FILE *f = fopen(path, "r");
  if (f == nullptr) return;
  size_t n = fread(stat, 1, sizeof stat - 1, f);
  fclose(f);
  stat[n] = '\0';
  // The state follows the command name in parentheses.
  const char *close = strrchr(stat, ')');
  if (close != nullptr && close[1] == ' ' && close[2] == 'T') kill(-t->forked_pid, SIGCONT);
}

void jobd_drain_task_output(int i) {
  task_info_t *t = &task_info[i];
  long long deadline = jobd_now_ms() + JOBD_EXEC_FAIL_DRAIN_MS;
  while (t->stdout_open || t->stderr_open) {
    long long left = deadline - jobd_now_ms();
    if (left <= 0) return;
    struct pollfd p[2] = {{t->stdout_open ? t->stdout_pipe[0] : -1, POLLIN, 0},
                          {t->stderr_open ? t->stderr_pipe[0] : -1, POLLIN, 0}};
    int rc = poll(p, 2, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return;
    if (p[0].revents != 0) jobd_relay_stdout(i);
    if (p[1].revents != 0) jobd_relay_stderr(i);
  }
}

void jobd_release_tracees() {
  if (debug_stop_reqd != 1 || task_info == nullptr) return;
  for (int i = 0; i < num_tasks; i++) {
    const task_info_t *t = &task_info[i];
    // Only a task stopped under this daemon's tracing is released; for any
    // other the call fails harmlessly.
    if (t->forked_pid > 0 && !t->exited)
      ptrace(PTRACE_DETACH, t->forked_pid, nullptr, reinterpret_cast<void *>(static_cast<long>(SIGSTOP)));
  }
}
