// Task creation: the task table, the pipes of every task, the forks, the
// daemon-side set-up with the attach data, and the launcher's go-ahead.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pm_jobd_ckpt.h"
#include "pm_jobd_dbgstop.h"
#include "pm_jobd_dk.h"
#include "pm_jobd_jobenv.h"
#include "pm_jobd_loop.h"
#include "pm_jobd_nofile.h"
#include "pm_jobd_start_block.h"
#include "pm_jobd_task_prep.h"
#include "pm_jobd_tasks.h"

int num_tasks = 0;
task_info_t *task_info = nullptr;

namespace {

// The go-ahead wait re-arms this time-out on every pass.
constexpr int GO_AHEAD_POLL_MS = 150 * 1000;
// Free space of /tmp below which every task start warns.
constexpr unsigned long long TMP_LOW_SPACE = 1048576ULL;

void no_pipes(task_info_t *t) {
  int *pipes[] = {t->stdin_pipe,    t->stdout_pipe,       t->stderr_pipe,        t->to_task_pipe,
                  t->from_task_pipe, t->ckpt_to_task_pipe, t->ckpt_from_task_pipe};
  for (int *p : pipes) p[0] = p[1] = -1;
}

void close_end(int *fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// The pipes of one task, in the fixed order; close-on-exec, so that a task
// inherits only the ends its set-up passes on.
bool make_pipes(task_info_t *t) {
  int *pipes[] = {t->stdin_pipe, t->stdout_pipe, t->stderr_pipe, t->from_task_pipe, t->to_task_pipe,
                  t->ckpt_from_task_pipe, t->ckpt_to_task_pipe};
  int n = revive_ckpt_enabled ? 7 : 5;
  for (int k = 0; k < n; k++)
    if (pipe2(pipes[k], O_CLOEXEC) != 0) return false;
  return true;
}

// A task without a command line (an empty line of a multiple-program step)
// is not started: it counts as ended and reported from the start.
bool has_command(const task_info_t *t) { return t->cmd_str != nullptr; }

void mark_not_live(task_info_t *t) {
  t->exited = 1;
  t->exit_sent = 1;
  jobd_log("task %d has no command line in this step: not started\n", t->taskid);
}

int live_tasks() {
  int n = 0;
  for (int i = 0; i < num_tasks; i++) n += has_command(&task_info[i]) ? 1 : 0;
  return n;
}

// Each task's pipes are made just before its fork, and the task's ends are
// closed in the daemon right after it: a fork copies only the daemon's ends
// of the tasks before it, all of them close-on-exec.
void make_task_pipes(task_info_t *t) {
  if (make_pipes(t)) return;
  jobd_report_from(t->taskid, MSG_ERROR, 642, strerror(errno));
  jobd_exit(1);
}

void close_task_ends(task_info_t *t) {
  close_end(&t->stdout_pipe[1]);
  close_end(&t->stderr_pipe[1]);
  close_end(&t->from_task_pipe[1]);
  if (revive_ckpt_enabled) {
    close_end(&t->ckpt_from_task_pipe[1]);
    close_end(&t->ckpt_to_task_pipe[0]);
  }
}

void fork_tasks() {
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, nullptr);
  for (int i = 0; i < num_tasks; i++) {
    task_info_t *t = &task_info[i];
    if (!has_command(t)) {
      mark_not_live(t);
      continue;
    }
    make_task_pipes(t);
    char id[16], stamp[32];
    snprintf(id, sizeof id, "%d", t->taskid);
    pm_job_setenv("MP_CHILD", id);
    jobd_log("TASK_START: %s: fork()ing task %d\n", formTime(stamp, sizeof stamp), t->taskid);
    pid_t pid = fork();
    if (pid == 0) jobd_task_child();
    t->forked_pid = pid;
    if (pid < 0) {
      jobd_error_report(209, strerror(errno));
      jobd_exit(1);
    }
    close_task_ends(t);
  }
  jobd_log("child pipes created\n");
}

void low_space_check(const task_info_t *t) {
  if (jobdlog_wanted == 0 || send_msg_736 != 0) return;
  struct statvfs vfs;
  if (statvfs("/tmp", &vfs) != 0) return;
  unsigned long long avail = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
  if (avail < TMP_LOW_SPACE) jobd_report_from(t->taskid, MSG_ATTENTION, 667, myname);
}

// The daemon's side of a forked task: its ends non-blocking, the task's ends
// closed, the attach data to the launcher.
void set_up_task(task_info_t *t) {
  t->started = 1;
  int ends[] = {t->stdin_pipe[1], t->stdout_pipe[0], t->stderr_pipe[0], t->from_task_pipe[0]};
  for (int fd : ends) fcntl(fd, F_SETFL, O_NONBLOCK);
  jobd_log("parent: task %d forked, child pid is %d\n", t->taskid, t->forked_pid);
  t->stdout_open = t->stderr_open = t->stdin_open = t->cntl_open = 1;

  t->attach_ppid = getuid() != 0 ? getppid() : getpid();
  char *text = jobd_attach_text(t);
  int rc = jobd_up_frame(text, static_cast<int>(strlen(text)) + 1, SSM_ATTACH_DATA, t->taskid, SSM_HOME_NODE);
  free(text);
  free(t->cmd_str);
  t->cmd_str = nullptr;
  if (rc != 0) {
    jobd_error_report(658, rc);
    jobd_exit(1);
  }
  jobd_log("attach data sent for task %d\n", t->taskid);
  if (send_msg_736 == 1)
    jobd_report_from(t->taskid, MSG_ATTENTION, log_name_taken ? 669 : 668, jobd_logfile_name, myname);
  enable_msg_736 = 1;
  low_space_check(t);
}

// One frame from child daemon j during the go-ahead wait: what it addresses
// to the launcher (its tasks' attach data, its warnings) goes up.
void relay_child_frame(int j) {
  pm_master *m = jobd_child(j);
  char *data = nullptr;
  int len = 0, type = 0, srce = 0, dest = 0;
  int rc = pm_SSM_read(m->fd, &data, &len, &type, &srce, &dest);
  if (rc != 0 || dest != SSM_HOME_NODE) {
    free(data);
    jobd_report_from(m->taskid, MSG_ERROR, 650, m->taskid);
    jobd_exit(1);
  }
  rc = jobd_up_frame(data, len, type, srce, SSM_HOME_NODE);
  free(data);
  if (rc != 0) {
    jobd_error_report(649, m->taskid);
    jobd_exit(1);
  }
}

// Waits for descriptor 0, relaying what the child daemons send meanwhile.
void wait_for_parent() {
  int n = nextSpawn > 0 ? nextSpawn : 0;
  struct pollfd *p = static_cast<struct pollfd *>(PM_MALLOC(sizeof(struct pollfd) * (static_cast<size_t>(n) + 3)));
  for (;;) {
    if (jobd_parent_has_frame()) break;
    if (jobd_up_flush() != 0) {
      jobd_error_report(644, jobd_up_broken());
      jobd_exit(1);
    }
    bool up_full = jobd_up_full();
    p[0] = {0, POLLIN, 0};
    p[1] = {jobd_signal_fd(), POLLIN, 0};
    for (int j = 0; j < n; j++) {
      bool gone = (master_exited != nullptr && master_exited[j]) || up_full;
      p[j + 2] = {gone ? -1 : jobd_child(j)->fd, POLLIN, 0};
    }
    p[n + 2] = {jobd_up_pending() ? jobd_parent_wfd : -1, POLLOUT, 0};
    int rc = poll(p, static_cast<nfds_t>(n) + 3, GO_AHEAD_POLL_MS);
    if (rc < 0 && errno == EINTR) {
      jobd_log("parent select interrupted, continuing...\n");
      continue;
    }
    if (rc < 0) {
      jobd_error_report(643, errno);
      jobd_exit(1);
    }
    if (rc == 0) continue;
    if (p[1].revents != 0) jobd_handle_signals();
    if (p[0].revents != 0) break;
    for (int j = 0; j < n; j++)
      if (p[j + 2].revents != 0) relay_child_frame(j);
  }
  free(p);
}

// The launcher's go-ahead after the attach data, passed on to the children.
void go_ahead() {
  wait_for_parent();
  free(SSM_read_buf);
  SSM_read_buf = nullptr;
  int rc = jobd_parent_read(&SSM_read_buf, &SSM_byte, &SSM_type, &SSM_srce, &SSM_dest);
  if (rc != 0 || SSM_type != SSM_ATTACH_DONE) {
    jobd_log(">>> rc=%d, type=%d.\n", rc, SSM_type);
    jobd_error_report(644, rc);
    jobd_exit(1);
  }
  for (int j = 0; j < nextSpawn; j++) {
    if (master_exited != nullptr && master_exited[j]) continue;
    pm_master *m = jobd_child(j);
    if (pm_SSM_write(m->fd, nullptr, 0, SSM_ATTACH_DONE, SSM_HOME_NODE, m->taskid) != 0) {
      jobd_report_from(m->taskid, MSG_ERROR, 655, m->taskid);
      jobd_exit(1);
    }
  }
}

}  // namespace

void jobd_alloc_task_table(int count) {
  task_info = static_cast<task_info_t *>(PM_CALLOC(count > 0 ? static_cast<size_t>(count) : 1, sizeof(task_info_t)));
  num_tasks = count;
  for (int i = 0; i < count; i++) {
    no_pipes(&task_info[i]);
    task_info[i].forked_pid = -1;
    task_info[i].msg_passing_pid = -1;
    task_info[i].not_stopped = 1;
    task_info[i].ckpt_ok = -1;
  }
}

void jobd_free_args(task_info_t *t) {
  if (t->argv != nullptr) {
    for (int k = 0; t->argv[k] != nullptr; k++) free(t->argv[k]);
    free(t->argv);
  }
  t->argv = nullptr;
  t->argc = 0;
}

char *jobd_attach_text(const task_info_t *t) {
  const char *cmd = t->cmd_str != nullptr ? t->cmd_str : "";
  size_t size = strlen(cmd) + 3 * 12 + 8;
  char *text = static_cast<char *>(PM_MALLOC(size));
  snprintf(text, size, "%d\n%d\n%d\n%s\n", t->taskid, t->forked_pid, t->attach_ppid, cmd);
  return text;
}

void jobd_create_tasks() {
  jobd_prepare_tasks();
  jobd_reserve_task_descriptors(live_tasks());
  fork_tasks();
  continue_select = 1;
  parent_msg = 1;
  // The attach data of all tasks leave in one write.
  jobd_up_hold(true);
  for (int i = 0; i < num_tasks; i++) {
    task_info_t *t = &task_info[i];
    if (t->forked_pid != -1 && t->started == 0) set_up_task(t);
  }
  jobd_up_hold(false);
  go_ahead();
  jobd_dk_pid_update();
  jobd_debugger_stop();
  jobd_pulse_setup();
  prof_index = -1;
  if (revive_ckpt_enabled) jobd_ckpt_setup();
}
