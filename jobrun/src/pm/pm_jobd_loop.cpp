// The daemon's event loop of a job step: one wait per pass on the parent
// connection, the tasks' pipes, the child daemons' connections and the
// signal pipe, then the dispatch and routing of what arrived.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "pm_jobd_ckpt.h"
#include "pm_jobd_fanout.h"
#include "pm_jobd_dbgstop.h"
#include "pm_jobd_loop.h"
#include "pm_jobd_priority.h"
#include "pm_jobd_requests.h"

int tasks_done = 0;
int children_done = 1;
int children_ended = 0;
int prof_index = -1;
int last_signal = 0;
int child_version = 0;
static int select_errno = 0;
// Per child daemon (tMap order): exit codes of its subtree relayed up in
// this step.
static std::vector<int> child_exits;

pm_master *jobd_child(int j) { return &master_info[tMap != nullptr ? tMap[j] : j]; }

static bool child_ended(int j) { return master_exited != nullptr && master_exited[j] != 0; }

// A child's step is over once every task of its subtree reported its exit
// code; its connection stays open for the next step.
static bool child_step_done(int j) {
  return child_task_count != nullptr && child_exits[static_cast<size_t>(j)] >= child_task_count[j];
}

// The step's children are done when each one ended or finished its step.
static void check_children_done() {
  for (int j = 0; j < nextSpawn; j++)
    if (!child_ended(j) && !child_step_done(j)) return;
  children_done = 1;
  if (tasks_done == 1) continue_select = 0;
}

void forward_SSM_msg(int count, const void *data, int len, int type, int srce, int dest) {
  for (int j = 0; j < count; j++) {
    if (child_ended(j)) continue;
    pm_master *c = jobd_child(j);
    int to = dest == SSM_EACH_CHILD ? c->taskid : dest;
    if (pm_SSM_write(c->fd, data, len, type, srce, to) != 0) {
      jobd_report_from(c->taskid, MSG_ERROR, 655, c->taskid);
      jobd_exit(1);
    }
    jobd_log("Msg type %d forwarded to Master %d.\n", type, c->taskid);
  }
}

// The payload of the last frame as a decimal number (it need not end with
// a NUL).
static int payload_number() {
  char text[32];
  int n = SSM_byte < static_cast<int>(sizeof text) - 1 ? SSM_byte : static_cast<int>(sizeof text) - 1;
  if (n > 0) memcpy(text, SSM_read_buf, static_cast<size_t>(n));
  text[n > 0 ? n : 0] = '\0';
  return static_cast<int>(strtol(text, nullptr, 10));
}

static bool valid_signal(int sig) { return sig > 0 && sig < NSIG; }

// ---- messages from the parent ------------------------------------------------

[[noreturn]] static void parent_lost(int rc) {
  jobd_log("jobd parent: STDIN NOT OK, rc: %d\n", rc);
  if (jobdlog) jobd_say(MSG_DEST_FILE, MSG_ERROR, 644, rc);
  for (int i = 0; i < num_tasks; i++)
    if (task_info[i].started) jobd_terminate_task(i);
  newjob = 0;
  continue_select = 0;
  jobd_exit(1);
}

static void signal_request() {
  forward_SSM_msg(nextSpawn, SSM_read_buf, SSM_byte, SSM_type, SSM_srce, SSM_EACH_CHILD);
  last_signal = payload_number();
  jobd_log("SSM_SIG_REQ from %d for signal %d\n", SSM_srce, last_signal);
  if (valid_signal(last_signal))
    for (int i = 0; i < num_tasks; i++)
      if (!task_info[i].exited) {
        jobd_signal_task(i, last_signal);
        jobd_continue_if_stopped(i, last_signal);
      }
  char int_buf[SSM_ACK_PAYLOAD];
  memset(int_buf, 0, sizeof int_buf);
  snprintf(int_buf, sizeof int_buf, "%d\n", SSM_SIG_REQ);
  if (jobd_up_frame(int_buf, SSM_ACK_PAYLOAD, SSM_ACK, my_taskid, SSM_HOME_NODE) != 0) {
    jobd_error_report(645);
    jobd_exit(1);
  }
}

static void signal_no_ack() {
  forward_SSM_msg(nextSpawn, SSM_read_buf, SSM_byte, SSM_type, SSM_srce, SSM_EACH_CHILD);
  last_signal = payload_number();
  jobd_log("SSM_SIG_NOACK from %d for signal %d\n", SSM_srce, last_signal);
  if (!valid_signal(last_signal)) return;
  for (int i = 0; i < num_tasks; i++) {
    const task_info_t *t = &task_info[i];
    if (t->exited) continue;
    // SIGCONT goes where a stop request went (the task's group), or the
    // task's children would stay stopped after the job is continued.
    if (last_signal == SIGCONT) {
      jobd_signal_task(i, SIGCONT);
      continue;
    }
    // The forked process itself, not its group, until the task reported the
    // pid of its message-passing process (a process of its own group).
    if (t->msg_passing_pid > 0 && t->forked_pid > 0 && getpgid(t->msg_passing_pid) == t->forked_pid)
      kill(t->msg_passing_pid, last_signal);
    else if (t->forked_pid > 0)
      kill(t->forked_pid, last_signal);
    jobd_continue_if_stopped(i, last_signal);
  }
}

[[noreturn]] static void jobd_exit_request() {
  newjob = 0;
  jobd_log("SSM_JOBD_EXIT from %d\n", SSM_srce);
  for (int i = 0; i < num_tasks; i++) {
    if (task_info[i].started)
      jobd_terminate_task(i);
    else
      continue_select = 0;
  }
  jobd_exit(1);
}

static void write_to_task(int i, int dest) {
  task_info_t *t = &task_info[i];
  // A reaped task reads nothing more; its pipe would fill up and block.
  if (t->exited) return;
  if (pm_SSM_write(t->to_task_pipe[1], SSM_read_buf, SSM_byte, SSM_type, SSM_srce, dest) != 0) {
    jobd_report_from(t->taskid, MSG_ERROR, 647, t->taskid);
    jobd_exit(1);
  }
}

static void route_from_parent() {
  if (SSM_dest == SSM_BROADCAST) {
    for (int i = 0; i < num_tasks; i++)
      if (task_info[i].cntl_open == 1) write_to_task(i, task_info[i].taskid);
    forward_SSM_msg(nextSpawn, SSM_read_buf, SSM_byte, SSM_type, SSM_srce, SSM_BROADCAST);
    return;
  }
  int i = jobd_task_index_of_id(SSM_dest);
  if (i >= 0) {
    write_to_task(i, SSM_dest);
    return;
  }
  jobd_log("Forward to %d: msg_type=%d, buf=%.*s.\n", SSM_dest, SSM_type, SSM_byte, SSM_read_buf ? SSM_read_buf : "");
  forward_SSM_msg(nextSpawn, SSM_read_buf, SSM_byte, SSM_type, SSM_srce, SSM_dest);
}

static void dispatch_parent() {
  if (jobd_parent_info()) return;
  switch (SSM_type) {
    case SSM_SIG_REQ: signal_request(); break;
    case SSM_SIG_NOACK: signal_no_ack(); break;
    case SSM_PULSE:
      jobd_pulse_received();
      forward_SSM_msg(nextSpawn, SSM_read_buf, SSM_byte, SSM_type, SSM_srce, SSM_EACH_CHILD);
      break;
    case SSM_JOBD_EXIT: jobd_exit_request();
    case SSM_EOF: jobd_handle_eof(); break;
    case SSM_STDIN: jobd_handle_stdin(); break;
    default: route_from_parent(); break;
  }
}

// True when more of the parent's frames are waiting.
static bool parent_has_more() {
  if (jobd_parent_has_frame()) return true;
  struct pollfd p = {0, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// Handles the parent's frames that are there, up to a batch per pass, so
// that a stream of input costs one wait per batch; the batch ends early
// once input must wait for the tasks.
static void handle_parent() {
  for (int n = 0; n < JOBD_PARENT_BATCH; n++) {
    jobd_block_termsigs(true);
    jobd_pulse_parent_readable();
    free(SSM_read_buf);
    SSM_read_buf = nullptr;
    int rc = jobd_parent_read(&SSM_read_buf, &SSM_byte, &SSM_type, &SSM_srce, &SSM_dest);
    if (rc != 0) parent_lost(rc);
    jobd_log("in jobd select, SSM_read ok, SSM_type=%d.\n", SSM_type);
    dispatch_parent();
    jobd_block_termsigs(false);
    if (!continue_select || jobd_stdin_full() || !parent_has_more()) return;
  }
}

// ---- messages from the child daemons --------------------------------------------

// A child daemon whose connection ended before the exit codes of every task
// of its subtree came through (it was killed, or lost its own branch):
// those tasks would never be reported, so the launcher is told and this
// daemon ends, which makes the launcher count the whole branch as lost.
[[noreturn]] static void child_lost(int j) {
  int id = jobd_child(j)->taskid;
  int expected = child_task_count != nullptr ? child_task_count[j] : 0;
  char text[JOBD_MSGBUF_SIZE];
  snprintf(text, sizeof text,
           "ERROR: jobd on %s: the connection to the child daemon of task %d ended before %d of the %d tasks below it "
           "had reported their exit codes",
           myname, id, expected - child_exits[static_cast<size_t>(j)], expected);
  jobd_send_error_text(id, text);
  jobd_exit(1);
}

static void child_connection_ended(int j) {
  if (master_exited != nullptr) master_exited[j] = 1;
  if (child_task_count != nullptr && child_exits[static_cast<size_t>(j)] < child_task_count[j]) child_lost(j);
  children_ended++;
  check_children_done();
}

static void handle_child(int j) {
  pm_master *c = jobd_child(j);
  free(SSM_read_buf);
  SSM_read_buf = nullptr;
  int rc = pm_SSM_read(c->fd, &SSM_read_buf, &SSM_byte, &SSM_type, &SSM_srce, &SSM_dest);
  jobd_log("From Spawned JOBD: rc=%d, type=%d, msg[%d]=%.*s, src=%d, dest=%d.\n", rc, SSM_type, SSM_byte,
           rc == 0 ? SSM_byte : 0, SSM_read_buf ? SSM_read_buf : "", SSM_srce, SSM_dest);
  if (rc == 0 && SSM_dest == SSM_HOME_NODE) {
    if (jobd_up_frame(SSM_read_buf, SSM_byte, SSM_type, SSM_srce, SSM_HOME_NODE) != 0) {
      jobd_report_from(SSM_srce, MSG_ERROR, 649, SSM_srce);
      jobd_exit(1);
    }
    if (SSM_type == SSM_TASK_EXIT) {
      child_exits[static_cast<size_t>(j)]++;
      if (child_step_done(j)) check_children_done();
    }
    return;
  }
  if (rc != 0 && rc != -1 && jobdlog) jobd_say(MSG_DEST_FILE, MSG_ERROR, 649, c->taskid);
  if (rc == 0) {
    if (jobdlog) jobd_say(MSG_DEST_FILE, MSG_ERROR, 649, SSM_srce);
    return;
  }
  // End of file, or a read that left the connection unusable.
  child_connection_ended(j);
}

// ---- messages from the tasks -------------------------------------------------------

// Reads exactly n bytes; EAGAIN waits for the rest up to the frame's
// deadline.  Returns 0, -1 at end of file before any byte (only when
// at_start), 1 otherwise on failure.
static int read_exact(int fd, char *buf, int n, bool at_start, int *wait_left) {
  int got = 0;
  while (got < n) {
    ssize_t r = read(fd, buf + got, static_cast<size_t>(n - got));
    if (r > 0) {
      got += static_cast<int>(r);
      continue;
    }
    if (r == 0) return (at_start && got == 0) ? -1 : 1;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return 1;
    if (at_start && got == 0) return 4;
    struct pollfd p = {fd, POLLIN, 0};
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    int rc = poll(&p, 1, *wait_left);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    *wait_left -= static_cast<int>((t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000);
    if (rc == 0 || *wait_left <= 0) return 1;
    if (rc < 0 && errno != EINTR) return 1;
  }
  return 0;
}

int jobd_read_task_frame(int fd, char **data, int *len, int *type, int *srce, int *dest) {
  unsigned char hdr[SSM_HEADER_SIZE];
  int wait_left = JOBD_TASK_FRAME_WAIT_MS;
  *data = nullptr;
  *len = 0;
  int rc = read_exact(fd, reinterpret_cast<char *>(hdr), SSM_HEADER_SIZE, true, &wait_left);
  if (rc != 0) return rc;
  int length;
  pm_SSM_unpack_header(hdr, &length, type, srce, dest);
  if (length < SSM_HEADER_SIZE || length - SSM_HEADER_SIZE > JOBD_TASK_FRAME_MAX) return 3;
  *len = length - SSM_HEADER_SIZE;
  if (*len == 0) return 0;
  *data = static_cast<char *>(malloc(static_cast<size_t>(*len)));
  if (*data == nullptr) return 2;
  return read_exact(fd, *data, *len, false, &wait_left);
}

static void local_request(int i) {
  switch (SSM_type) {
    case SSM_LIB_VERSION:
      child_version = payload_number();
      jobd_log("parent: childs version is %d.\n", child_version);
      jobd_log("parent: home node version is %d.\n", home_version);
      jobd_log("parent: this jobd version is %d.\n", JOBD_VERSION_NUMBER);
      is_mpcc = 1;
      break;
    case SSM_EXECVP_FAILED:
      jobd_log("parent: Read SSM_EXECVP_FAILED.\n");
      jobd_log("parent: EXITING.\n");
      jobd_drain_task_output(i);
      jobd_exit(1);
    case SSM_CHILD_PID: jobd_child_pid_report(&task_info[i], SSM_read_buf, SSM_byte); break;
    default: jobd_task_request(i); break;
  }
}

// Handles one frame of task i's control pipe; returns true when the task
// servicing of this pass ends (a profile request began or ended).
static bool handle_task_frame(int i) {
  task_info_t *t = &task_info[i];
  jobd_block_termsigs(true);
  free(SSM_read_buf);
  SSM_read_buf = nullptr;
  int rc = jobd_read_task_frame(t->from_task_pipe[0], &SSM_read_buf, &SSM_byte, &SSM_type, &SSM_srce, &SSM_dest);
  bool ends_pass = false;
  if (rc == -1) {
    t->cntl_open = 0;
  } else if (rc == 4) {
    // Nothing there after all.
  } else if (rc != 0) {
    // A bad or broken frame: the stream cannot be followed any further, so
    // the task's control pipe is closed and its frames end here.
    jobd_report_from(t->taskid, MSG_ERROR, 650, t->taskid);
    close(t->from_task_pipe[0]);
    t->from_task_pipe[0] = -1;
    t->cntl_open = 0;
  } else {
    // A task speaks only for itself.
    SSM_srce = t->taskid;
    jobd_log("%d: jobd parent: cntl pipe read OK:\n", t->taskid);
    jobd_log("%d: jobd parent: type: %d, srce: %d, dest: %d, bytes: %d\n", t->taskid, SSM_type, SSM_srce, SSM_dest,
             SSM_byte);
    if (SSM_dest >= 0) {
      char text[48];
      int n = snprintf(text, sizeof text, "Bad destination: %d\n", SSM_dest);
      if (jobd_up_frame(text, n, SSM_ERROR, t->taskid, SSM_HOME_NODE) != 0) {
        jobd_log("parent: error writing SSM_ERROR to task %d STDOUT.\n", t->taskid);
        jobd_exit(1);
      }
    } else if (SSM_dest == SSM_LOCAL_DAEMON) {
      local_request(i);
    } else {
      if (jobd_up_frame(SSM_read_buf, SSM_byte, SSM_type, SSM_srce, SSM_dest) != 0) {
        jobd_log("parent: error writing task %d stdout data for dest %d.\n", t->taskid, SSM_dest);
        jobd_exit(1);
      }
      if (SSM_type == SSM_PROFILE_REQ) {
        prof_index = i;
        ends_pass = true;
      } else if (SSM_type == SSM_PROFILE_END) {
        prof_index = -1;
        ends_pass = true;
      }
    }
  }
  jobd_block_termsigs(false);
  return ends_pass;
}

// ---- one pass ------------------------------------------------------------------

static bool task_closed(const task_info_t *t) { return !t->stdout_open && !t->stderr_open && !t->cntl_open; }

static bool all_tasks_finished() {
  for (int i = 0; i < num_tasks; i++)
    if (!task_info[i].exited || !task_closed(&task_info[i])) return false;
  return true;
}

// What each entry of the pass's poll set stands for.
enum FdKind { FD_PARENT, FD_SIGNAL, FD_STDOUT, FD_STDERR, FD_CNTL, FD_STDIN, FD_CHILD, FD_UP, FD_CKPT };
struct PassFd {
  FdKind kind;
  int index;
};

static std::vector<struct pollfd> pfds;
static std::vector<PassFd> pkinds;

static void add_fd(int fd, short events, FdKind kind, int index) {
  pfds.push_back({fd, events, 0});
  pkinds.push_back({kind, index});
}

static void add_ckpt_fd(int fd, int index) { add_fd(fd, POLLIN, FD_CKPT, index); }

// Flow control: while the queue to the parent is above its mark, nothing
// that feeds it is read (the tasks' pipes, the child daemons); while the
// tasks' queued input is above its mark, the parent is not read.  The
// signal pipe and the writable ends are always watched.
static void build_poll_set() {
  pfds.clear();
  pkinds.clear();
  bool up_full = jobd_up_full();
  bool in_full = jobd_stdin_full();
  // Entry 0 is the parent; fd -1 leaves it out of the wait.
  add_fd(in_full ? -1 : 0, POLLIN, FD_PARENT, 0);
  // A parent whose input waits for the tasks is not silent.
  if (in_full) jobd_pulse_parent_readable();
  if (jobd_signal_fd() >= 0) add_fd(jobd_signal_fd(), POLLIN, FD_SIGNAL, 0);
  if (jobd_up_pending()) add_fd(jobd_parent_wfd, POLLOUT, FD_UP, 0);
  if (revive_ckpt_enabled) jobd_ckpt_watch(add_ckpt_fd);
  for (int i = 0; i < num_tasks; i++) {
    const task_info_t *t = &task_info[i];
    if (t->stdout_open && !up_full) add_fd(t->stdout_pipe[0], POLLIN, FD_STDOUT, i);
    if (t->stderr_open && !up_full) add_fd(t->stderr_pipe[0], POLLIN, FD_STDERR, i);
    if (t->cntl_open && !up_full) add_fd(t->from_task_pipe[0], POLLIN, FD_CNTL, i);
    // Queued input is written as soon as the pipe has room again.
    if (t->stdin_open && t->stdin_queue != nullptr) add_fd(t->stdin_pipe[1], POLLOUT, FD_STDIN, i);
  }
  // A connection that has ended stays readable at its end: it is left out
  // so that the wait does not return at once on every pass.
  if (nextSpawn >= 1 && children_done == 0 && !up_full)
    for (int j = 0; j < nextSpawn; j++)
      if (!child_ended(j) && !child_step_done(j)) add_fd(jobd_child(j)->fd, POLLIN, FD_CHILD, j);
}

static int pass_timeout_ms() {
  long long ms = -1;
  if (select_timeout_set) ms = static_cast<long long>(select_timeout.tv_sec) * 1000 + select_timeout.tv_usec / 1000;
  if (jobd_end_deadline_ms > 0) {
    long long left = jobd_end_deadline_ms - jobd_now_ms();
    if (ms < 0 || left < ms) ms = left;
  }
  if (ms == -1) return -1;
  if (ms < 0) ms = 0;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// The wait of a pass: the child signal may arrive during it (its handler
// only records it and wakes the signal pipe), so a task that closed its
// pipes and runs on is waited for without spinning.
static int pass_wait() {
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  if (tasks_done == 0 && prof_index == -1) sigdelset(&mask, SIGCHLD);
  int ms = pass_timeout_ms();
  // Frames already read from the parent are handled without waiting.
  if (pfds[0].fd >= 0 && jobd_parent_has_frame()) ms = 0;
  struct timespec ts = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  int rc = ppoll(pfds.data(), pfds.size(), ms < 0 ? nullptr : &ts, &mask);
  select_errno = errno;
  if (prof_index == -1) jobd_log("select: rc = %d\n", rc);
  return rc;
}

static bool readable(const struct pollfd &p) { return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0; }

static void service_tasks() {
  for (size_t k = 0; k < pfds.size(); k++) {
    const PassFd &w = pkinds[k];
    if (w.kind != FD_STDOUT && w.kind != FD_STDERR && w.kind != FD_CNTL) continue;
    if (prof_index != -1 && w.index != prof_index) continue;
    task_info_t *t = &task_info[w.index];
    if (!readable(pfds[k])) continue;
    if (w.kind == FD_STDOUT && t->stdout_open) jobd_relay_stdout(w.index);
    if (w.kind == FD_STDERR && t->stderr_open) jobd_relay_stderr(w.index);
    if (w.kind == FD_CNTL && t->cntl_open && handle_task_frame(w.index)) return;
  }
}

// The checkpoint notification and the tasks' checkpoint pipes, then the
// checkpoint's completion check.
static void service_ckpt() {
  for (size_t k = 0; k < pfds.size(); k++)
    if (pkinds[k].kind == FD_CKPT && readable(pfds[k])) jobd_ckpt_readable(pkinds[k].index);
  jobd_ckpt_completion();
}

static void service_children() {
  for (size_t k = 0; k < pfds.size() && children_done == 0; k++)
    if (pkinds[k].kind == FD_CHILD && !child_ended(pkinds[k].index) && readable(pfds[k]))
      handle_child(pkinds[k].index);
}

void jobd_event_loop() {
  tasks_done = 0;
  children_done = nextSpawn < 1 ? 1 : 0;
  children_ended = 0;
  child_exits.assign(static_cast<size_t>(nextSpawn > 0 ? nextSpawn : 0), 0);
  continue_select = 1;
  jobd_sigchld_seen = 1;  // look for children that ended before the loop
  for (;;) {
    jobd_handle_signals();
    if (!continue_select) {
      jobd_send_remaining_exits();
      return;
    }
    // The exits of the tasks that ended together leave in one write.
    jobd_up_hold(true);
    if (tasks_done == 0 && prof_index == -1 && jobd_sigchld_seen) {
      jobd_sigchld_seen = 0;
      jobd_collect_exits();
    }
    jobd_send_early_exits();
    jobd_up_hold(false);
    if (all_tasks_finished()) {
      if (!tasks_done) jobd_log("parent: child exited and all pipes closed for all tasks\n");
      tasks_done = 1;
      if (children_done) {
        continue_select = 0;
        continue;
      }
    } else {
      continue_select = 1;
    }
    build_poll_set();
    int rc = pass_wait();
    if (rc < 0) {
      if (select_errno == EINTR) {
        jobd_log("parent select interrupted, continuing ...\n");
        continue;
      }
      jobd_error_report(643, select_errno);
      jobd_exit(1);
    }
    jobd_pulse_check();
    if (jobd_end_deadline_ms > 0 && jobd_now_ms() >= jobd_end_deadline_ms) {
      jobd_log("the tasks told to end did not finish their output in time\n");
      jobd_exit(1);
    }
    if (jobd_up_flush() != 0) parent_lost(jobd_up_broken());
    if (pfds[0].fd >= 0 && (readable(pfds[0]) || jobd_parent_has_frame())) handle_parent();
    // What the child daemons and the tasks gave in this pass (output, ends
    // of output, task frames) leaves in one write.
    jobd_up_hold(true);
    service_children();
    service_tasks();
    jobd_up_hold(false);
    if (revive_ckpt_enabled) service_ckpt();
    jobd_drain_stdin();
    jobd_pulse_next_timeout(rc);
  }
}
