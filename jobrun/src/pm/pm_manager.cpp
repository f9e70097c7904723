// Debugger start and attach data: the symbols a parallel debugger reads and
// writes by name, the per-task tables, the collection of one attach record
// per task into the attach file, and SSM_ATTACH_DONE.
#include "pm_manager.h"
#include "pm_manager_revive.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <vector>

#include "pm_common.h"
#include "pm_contact.h"
#include "pm_jobrun.h"
#include "pm_tables.h"

extern "C" {
volatile int32_t qv_dbg_count = 0;
volatile int32_t qv_dbg_debugevent = 0;
volatile int32_t qv_dbg_stoptask = 0;
volatile int32_t qv_prbl_stoptask = 0;
volatile int32_t qv_dbg_pids_valid = 0;
volatile int32_t qv_dbg_task_pipecnt = 5;
int32_t *qv_dbg_pids = nullptr;
unsigned char *qv_dbg_hosts = nullptr;     // 4 bytes per task
unsigned char *qv_dbg_hosts_v6 = nullptr;  // 16 bytes per task
char **qv_dbg_executables = nullptr;
int32_t **qv_dbg_task_pipefds = nullptr;
char *qv_dbg_task_rstfiles = nullptr;      // 4096 bytes per task
int32_t *qv_dbg_task_ckpterrnos = nullptr;
int32_t *qv_dbg_task_rsterrnos = nullptr;
int32_t *qv_dbg_Sy_errors = nullptr;
int32_t *qv_dbg_Xtnd_errors = nullptr;
int32_t *qv_dbg_error_lens = nullptr;
int32_t *qv_dbg_error_data = nullptr;
volatile int32_t ckpt_dbg_num_tasks = 0;
char ckpt_dbg_reattach_file[256] = "";
// Read and written by the debugger only.
volatile int32_t qv_dbg_do_ckpt = 0, qv_dbg_is_tpd = 0, qv_dbg_brkpt_len = 0, qv_dbg_brkpt_data = 0;
volatile int32_t qv_dbg_ckpt_action = 0, qv_dbg_ckpt_errno = 0, qv_dbg_ckpt_rc = 0;
volatile int32_t qv_dbg_task_rstflags = 0, ckpt_dbg_request = 0;

// Never inlined, merged with another empty function or dropped: the
// debugger's breakpoint must find one real call at each stop point.
#if defined(__clang__)
__attribute__((noinline, used, optnone)) void qv_dbg_breakpoint(void) { asm volatile(""); }
#else
__attribute__((noinline, noipa, used)) void qv_dbg_breakpoint(void) { asm volatile(""); }
#endif
}

int attach_file_error = 0;
char attach_file_name[64] = "";

namespace {

constexpr int PROGRAM_MAX = 24576 - 1;  // characters of a program text
constexpr int PID_MAX = 10;             // characters of a pid or parent text
constexpr int ATTACH_VERSION = 5100;

int dbg_tasks = 0;
char **lines = nullptr;  // per task: its attach file line

template <typename T>
void replace_table(T **table, size_t each) {
  free(*table);
  *table = static_cast<T *>(PM_CALLOC(static_cast<size_t>(dbg_tasks > 0 ? dbg_tasks : 1), each));
}

void free_lines() {
  if (lines != nullptr)
    for (int t = 0; t < dbg_tasks; ++t) free(lines[t]);
  free(lines);
  lines = nullptr;
}

// Sends SSM_ATTACH_DONE to every first-level daemon; a failed send ends the
// run unless best_effort (the collection already failed: the daemons that
// are still there start their tasks, the run loop sees the others).
void send_attach_done(bool best_effort = false) {
  for (int k = 0; k < pm_first_level_count(); ++k) {
    const pm_master &m = master_info[pm_first_level_daemon(k)];
    if (best_effort && (m.fd < 0 || !active[pm_first_level_daemon(k)])) continue;
    int rc = pm_SSM_write(m.fd, nullptr, 0, SSM_ATTACH_DONE, SSM_HOME_NODE, m.taskid);
    if (rc != 0 && !best_effort) {
      _sayDebug_noX(1, "SSM_ATTACH_DONE to task %d failed, rc = %d", m.taskid, rc);
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 542);
      pm_exit(1);
    }
  }
}

int write_all_text(int fd, const char *s) { return pm_write_all(fd, s, static_cast<int>(strlen(s))); }

int write_header(int fd, int count) {
  char head[64];
  snprintf(head, sizeof head, "%d %s\n%d %s\n", ATTACH_VERSION, ";", count, ";");
  return write_all_text(fd, head);
}

// The connection on which task t's attach data arrive: its own daemon's,
// or the first-level daemon's of its branch when it is served deeper.
int task_connection(int t) {
  if (sockfd[t] >= 0) return sockfd[t];
  int d = nodes[t].daemon;
  if (d < 0 || d >= num_masters) return -1;
  int b = master_info[d].branch;
  if (b < 0 || b >= num_masters) return -1;
  sockfd[t] = master_info[b].fd;
  return sockfd[t];
}

// A text cut to at most max characters.
void copy_field(char *out, size_t outlen, const char *in, int max) {
  snprintf(out, outlen, "%.*s", max, in != nullptr ? in : "");
}

void set_host_bytes(int t) {
  if (master_tbl == nullptr) return;
  for (int i = 0; i < mp_procs; ++i) {
    if (master_tbl[i].task != t) continue;
    if (isFamily == AF_INET6)
      memcpy(qv_dbg_hosts_v6 + 16 * t, master_tbl[i].addr, 16);
    else
      memcpy(qv_dbg_hosts + 4 * t, master_tbl[i].addr, 4);
    return;
  }
}

// Fills task t's record from "t\npid\nparent\nprogram\n".  Returns the task,
// or -1 when the payload names no task of this connection's branch.
int take_attach_data(char *payload, int len, int fd, const int reported[]) {
  char *text = static_cast<char *>(PM_MALLOC(static_cast<size_t>(len) + 1));
  memcpy(text, payload, static_cast<size_t>(len));
  text[len] = '\0';
  char *fields[4] = {};
  char *p = text;
  for (int i = 0; i < 4 && p != nullptr; ++i) {
    fields[i] = p;
    p = strchr(p, '\n');
    if (p != nullptr) *p++ = '\0';
  }
  char *end = nullptr;
  long t = fields[0] != nullptr ? strtol(fields[0], &end, 10) : -1;
  if (end == fields[0] || t < 0 || t >= dbg_tasks || reported[t] || task_connection(static_cast<int>(t)) != fd) {
    free(text);
    return -1;
  }
  char pid[PID_MAX + 1], parent[PID_MAX + 1];
  copy_field(pid, sizeof pid, fields[1], PID_MAX);
  copy_field(parent, sizeof parent, fields[2], PID_MAX);
  const char *prog = fields[3] != nullptr ? fields[3] : "";
  int ti = static_cast<int>(t);
  int n = snprintf(nullptr, 0, "%d %d %s %s %s %s %.*s %s\n", ti, nodes[ti].daemon + 1, nodes[ti].addr,
                   nodes[ti].name, pid, parent, PROGRAM_MAX, prog, ";");
  lines[ti] = static_cast<char *>(PM_MALLOC(static_cast<size_t>(n) + 1));
  snprintf(lines[ti], static_cast<size_t>(n) + 1, "%d %d %s %s %s %s %.*s %s\n", ti, nodes[ti].daemon + 1,
           nodes[ti].addr, nodes[ti].name, pid, parent, PROGRAM_MAX, prog, ";");
  qv_dbg_pids[ti] = static_cast<int32_t>(atoi(pid));
  set_host_bytes(ti);
  free(qv_dbg_executables[ti]);
  qv_dbg_executables[ti] = PM_STRDUP(prog);
  free(text);
  return ti;
}

long long attach_timeout_ms() {
  const char *gang = getenv("GANG_SCHEDULER");
  if (gang != nullptr && strcmp(gang, "enabled") == 0) return -1;
  return static_cast<long long>(pm_contact_timeout_seconds()) * 1000;
}

long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Reads one message from fd during the collection.  Returns the reported
// task plus 1, 0 when the wait goes on, or a negative result to return.
int collect_one(int fd, int reported[], bool *fd_broken) {
  char *data = nullptr;
  int len = 0, type = 0, src = 0, dest = 0;
  int r = pm_SSM_read(fd, &data, &len, &type, &src, &dest);
  if (pm_terminate) {
    free(data);
    pm_timeout(INT32_MIN | 7, mp_procs, reported, nodes);
    return -1;
  }
  if (r != 0) {
    int t = -1;
    for (int i = 0; i < mp_procs && t < 0; ++i)
      if (sockfd[i] == fd) t = i;
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 417, t >= 0 ? nodes[t].name : "", r);
    free(data);
    *fd_broken = true;  // the frame stream of this connection is lost
    if (r < 0) return r;
    if (r > max_errcode) max_errcode = r;
    return 0;
  }
  int t = -1;
  if (type == SSM_ATTACH_DATA && len > 0) t = take_attach_data(data, len, fd, reported);
  if (t < 0) {
    char *text = static_cast<char *>(PM_MALLOC(static_cast<size_t>(len > 0 ? len : 0) + 1));
    if (len > 0) memcpy(text, data, static_cast<size_t>(len));
    text[len > 0 ? len : 0] = '\0';
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 554, src, type, text);
    free(text);
    if (max_errcode < 1) max_errcode = 1;
  } else {
    reported[t] = 1;
  }
  free(data);
  return t >= 0 ? t + 1 : 0;
}

// The first-level connections of the attach wait, each with the number of
// tasks still missing on it, so that a pass costs the number of
// connections, not the number of tasks.
struct AttachWait {
  int nfd = 0;
  struct pollfd *pfd = nullptr;  // nfd slots and the signal pipe
  int *missing = nullptr;        // per slot
  bool *broken = nullptr;        // per slot
  int *slot_of_task = nullptr;   // per task: its slot, -1 when none
  int wanted = 0;                // tasks still to report

  ~AttachWait() {
    free(pfd);
    free(missing);
    free(broken);
    free(slot_of_task);
  }
};

// Counts the live tasks that have not reported per connection; a task that
// got no command line this step is not live and is not waited for.
void attach_wait_setup(AttachWait &w, int reported[]) {
  w.nfd = pm_first_level_count();
  size_t slots = static_cast<size_t>(w.nfd) + 1;
  w.pfd = static_cast<struct pollfd *>(PM_CALLOC(slots, sizeof(struct pollfd)));
  w.missing = static_cast<int *>(PM_CALLOC(slots, sizeof(int)));
  w.broken = static_cast<bool *>(PM_CALLOC(slots, sizeof(bool)));
  w.slot_of_task = static_cast<int *>(PM_CALLOC(static_cast<size_t>(mp_procs > 0 ? mp_procs : 1), sizeof(int)));
  int maxfd = -1;
  for (int k = 0; k < w.nfd; ++k) maxfd = std::max(maxfd, master_info[pm_first_level_daemon(k)].fd);
  std::vector<int> slot_of_fd(static_cast<size_t>(maxfd + 1), -1);
  for (int k = 0; k < w.nfd; ++k) {
    int fd = master_info[pm_first_level_daemon(k)].fd;
    if (fd >= 0 && slot_of_fd[static_cast<size_t>(fd)] < 0) slot_of_fd[static_cast<size_t>(fd)] = k;
  }
  for (int t = 0; t < mp_procs; ++t) {
    int fd = task_connection(t);
    int k = fd >= 0 && fd <= maxfd ? slot_of_fd[static_cast<size_t>(fd)] : -1;
    w.slot_of_task[t] = k;
    if (state_mask[t] == 0) {
      reported[t] = 1;
      continue;
    }
    ++w.wanted;
    if (k >= 0) ++w.missing[k];
  }
}

// The tasks still missing on a connection that broke, listed as the
// time-out lists them.
void report_broken(const AttachWait &w, int k, const int reported[]) {
  _sayMessage_noX(MSG_ERROR, jobrun_cat, 550);
  for (int t = 0; t < mp_procs; ++t)
    if (!reported[t] && w.slot_of_task[t] == k) _sayMessage_noX(MSG_ERROR, jobrun_cat, 555, t, nodes[t].name);
}

// Waits for the attach data of every live task.  0, or the result to return.
int collect_wait(int reported[]) {
  long long timeout = attach_timeout_ms();
  long long deadline = timeout < 0 ? 0 : now_ms() + timeout;
  AttachWait w;
  attach_wait_setup(w, reported);
  int nfd = w.nfd;
  int count = 0, result = 0;
  while (count < w.wanted) {
    int n = 0;
    for (int k = 0; k < nfd; ++k) {
      bool watched = w.missing[k] > 0 && !w.broken[k];
      w.pfd[k] = {watched ? master_info[pm_first_level_daemon(k)].fd : -1, POLLIN, 0};
      if (watched) ++n;
    }
    if (n == 0) {
      result = -1;  // the tasks still missing can no longer report
      break;
    }
    // The signal pipe rides in the last slot: a signal that arrives during
    // the wait gets its work (messages, forwarding) at once.
    int slots = nfd;
    if (pm_signal_fd() >= 0) w.pfd[slots++] = {pm_signal_fd(), POLLIN, 0};
    long long left = timeout < 0 ? -1 : std::max(0LL, deadline - now_ms());
    int wait = left < 0 ? -1 : static_cast<int>(std::min<long long>(left, INT32_MAX));
    int ready = pm_terminate ? 0 : poll(w.pfd, static_cast<nfds_t>(slots), wait);
    int err = errno;
    bool woke = ready > 0 && slots > nfd && (w.pfd[nfd].revents & (POLLIN | POLLHUP | POLLERR));
    // A signal interrupts the wait (its handler may have set pm_terminate)
    // or wakes it through the pipe; either way its work is done now, also
    // when the wait gives up because of it.
    if (woke || (ready < 0 && err == EINTR) || pm_terminate) {
      pm_handle_signals();
      ready = woke ? ready - 1 : (ready < 0 ? 0 : ready);
      if (ready == 0 && !pm_terminate) continue;
    }
    if (ready < 0) {
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 415, err);
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 551, strerror(err));
      result = -1;
      break;
    }
    if (ready == 0 && timeout >= 0 && now_ms() < deadline && !pm_terminate) continue;  // a long wait in pieces
    if (ready == 0 || pm_terminate) {
      pm_timeout(INT32_MIN | (pm_terminate ? 6 : 1), mp_procs, reported, nodes);
      result = -1;
      break;
    }
    for (int k = 0; k < nfd && result == 0; ++k) {
      if (w.pfd[k].fd < 0 || !(w.pfd[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      bool b = false;
      int r = collect_one(w.pfd[k].fd, reported, &b);
      if (b) {
        w.broken[k] = true;
        report_broken(w, k, reported);
      }
      if (r < 0) result = r;
      if (r > 0) {
        ++count;
        int slot = w.slot_of_task[r - 1];
        if (slot >= 0) --w.missing[slot];
      }
    }
    if (result != 0) break;
  }
  return result;
}

}  // namespace

int pm_dbg_alloc_tables(int count) {
  free_lines();
  if (qv_dbg_executables != nullptr)
    for (int t = 0; t < dbg_tasks; ++t) free(qv_dbg_executables[t]);
  if (qv_dbg_task_pipefds != nullptr)
    for (int t = 0; t < dbg_tasks; ++t) free(qv_dbg_task_pipefds[t]);
  dbg_tasks = count > 0 ? count : 0;
  qv_dbg_pids_valid = 0;
  replace_table(&qv_dbg_pids, sizeof(int32_t));
  replace_table(&qv_dbg_hosts, 4);
  replace_table(&qv_dbg_hosts_v6, 16);
  replace_table(&qv_dbg_executables, sizeof(char *));
  replace_table(&qv_dbg_task_pipefds, sizeof(int32_t *));
  for (int t = 0; t < dbg_tasks; ++t)
    qv_dbg_task_pipefds[t] = static_cast<int32_t *>(PM_CALLOC(static_cast<size_t>(qv_dbg_task_pipecnt > 0 ? qv_dbg_task_pipecnt : 1), sizeof(int32_t)));
  replace_table(&qv_dbg_task_rstfiles, 4096);
  replace_table(&qv_dbg_ckpt_jobd, sizeof(int));
  replace_table(&qv_dbg_task_ckpterrnos, sizeof(int32_t));
  replace_table(&qv_dbg_task_rsterrnos, sizeof(int32_t));
  replace_table(&qv_dbg_Sy_errors, sizeof(int32_t));
  replace_table(&qv_dbg_Xtnd_errors, sizeof(int32_t));
  replace_table(&qv_dbg_error_lens, sizeof(int32_t));
  replace_table(&qv_dbg_error_data, sizeof(int32_t));
  for (int t = 0; t < dbg_tasks; ++t) qv_dbg_executables[t] = PM_STRDUP("");
  lines = static_cast<char **>(PM_CALLOC(static_cast<size_t>(dbg_tasks) + 1, sizeof(char *)));
  return 0;
}

const char *pm_attach_line(int t) {
  return lines != nullptr && t >= 0 && t < dbg_tasks && lines[t] != nullptr ? lines[t] : "";
}

void pm_remove_attach_file() {
  if (attach_file_name[0] != '\0') unlink(attach_file_name);
}

int pm_collect() {
  static bool removed_at_exit = false;
  if (!removed_at_exit) {
    atexit(pm_remove_attach_file);
    removed_at_exit = true;
  }
  attach_file_error = 0;
  if (lines == nullptr || dbg_tasks != mp_procs) pm_dbg_alloc_tables(mp_procs);
  snprintf(attach_file_name, sizeof attach_file_name, "/tmp/.qvx.%d.attach.cfg",
           rum ? static_cast<int>(revive_jobid) : static_cast<int>(getpid()));
  // A stale file of this name is removed; whatever is at the name then
  // (another user's file, a link) makes the exclusive creation fail.
  if (access(attach_file_name, R_OK) == 0) unlink(attach_file_name);
  int fd = open(attach_file_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444);
  // Read-only for everyone, whatever the umask: the debugger reads it.
  if (fd >= 0) fchmod(fd, 0444);
  if (fd < 0 || write_header(fd, 0) != 0) {
    if (fd >= 0) close(fd);
    _sayMessage_noX(MSG_ATTENTION, jobrun_cat, 407, attach_file_name);
    attach_file_name[0] = '\0';
    attach_file_error = 1;
    send_attach_done();
    return -1;
  }
  int *reported = static_cast<int *>(PM_CALLOC(static_cast<size_t>(mp_procs > 0 ? mp_procs : 1), sizeof(int)));
  int rc = collect_wait(reported);
  free(reported);
  if (rc != 0) {
    close(fd);
    send_attach_done(true);
    return rc;
  }
  qv_dbg_pids_valid = 1;
  int live = 0;
  for (int t = 0; t < mp_procs; ++t) live += lines[t] != nullptr;
  bool ok = lseek(fd, 0, SEEK_SET) == 0 && write_header(fd, live) == 0;
  for (int t = 0; t < mp_procs && ok; ++t) ok = lines[t] == nullptr || write_all_text(fd, lines[t]) == 0;
  if (!ok) _sayMessage_noX(MSG_ATTENTION, jobrun_cat, 407, attach_file_name);
  jobrun_pid = static_cast<int>(getpid());
  close(fd);
  send_attach_done();
  return 0;
}
