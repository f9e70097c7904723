// Task exit collection: reaping the daemon's children, the exit-code rule,
// the resource-use record and the exit-code reports to the launcher.
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "pm_jobd_loop.h"

int num_stopped = 0;
int prichild = -1;

int jobd_exit_code(int status) {
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  if (WIFSTOPPED(status)) return -WSTOPSIG(status);
  int c = WEXITSTATUS(status);
  return c <= 128 ? c : 128 - c;
}

// A counter or a time field clamped into the 32-bit word of the record.
static int32_t clamp32(long long v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

void jobd_pack_rusage(const struct rusage *ru, unsigned char out[SSM_ACCOUNTING_PAYLOAD]) {
  const long long words[18] = {
      ru->ru_utime.tv_sec, ru->ru_utime.tv_usec, ru->ru_stime.tv_sec, ru->ru_stime.tv_usec,
      ru->ru_maxrss,       ru->ru_ixrss,         ru->ru_idrss,         ru->ru_isrss,
      ru->ru_minflt,       ru->ru_majflt,        ru->ru_nswap,         ru->ru_inblock,
      ru->ru_oublock,      ru->ru_msgsnd,        ru->ru_msgrcv,        ru->ru_nsignals,
      ru->ru_nvcsw,        ru->ru_nivcsw,
  };
  for (int i = 0; i < 18; i++) {
    int32_t w = clamp32(words[i]);
    memcpy(out + 4 * i, &w, 4);
  }
}

int jobd_task_index_of_pid(int pid) {
  if (pid <= 0 || task_info == nullptr) return -1;
  for (int i = 0; i < num_tasks; i++)
    if (task_info[i].forked_pid == pid) return i;
  return -1;
}

int jobd_task_index_of_id(int taskid) {
  if (task_info == nullptr) return -1;
  for (int i = 0; i < num_tasks; i++)
    if (task_info[i].taskid == taskid) return i;
  return -1;
}

// The debugger stop only counts the tasks that stopped under tracing.
static void count_stopped_tasks(int pid) {
  for (; pid > 0; pid = wait3(nullptr, WNOHANG, nullptr)) {
    int i = jobd_task_index_of_pid(pid);
    if (i < 0) continue;
    jobd_log("SIGCHILD and debug_stop_required for task %d, PID: %d\n", task_info[i].taskid, pid);
    task_info[i].not_stopped = 0;
    num_stopped++;
  }
}

static void send_accounting(int taskid) {
  struct rusage ru;
  if (getrusage(RUSAGE_CHILDREN, &ru) == 0) {
    unsigned char rec[SSM_ACCOUNTING_PAYLOAD];
    jobd_pack_rusage(&ru, rec);
    jobd_up_frame(rec, SSM_ACCOUNTING_PAYLOAD, SSM_ACCOUNTING, taskid, SSM_HOME_NODE);
    return;
  }
  char text[256];
  int n = snprintf(text, sizeof text, "jobdhandler: getrusage64() error, error was %s\n", strerror(errno));
  if (n >= static_cast<int>(sizeof text)) n = static_cast<int>(sizeof text) - 1;
  jobd_up_frame(text, n + 1, SSM_ERROR, taskid, SSM_HOME_NODE);
}

static void task_reaped(int i, int status) {
  task_info_t *t = &task_info[i];
  my_index = i;
  jobd_log("%d: wait status is %08x \n", t->taskid, static_cast<unsigned>(status));
  jobd_log("Exiting child for task %d, PID: %d\n", t->taskid, t->forked_pid);
  t->err_data = jobd_exit_code(status);
  if (WIFSTOPPED(status)) {
    // A stop reaches the launcher as an information message of the task.
    jobd_say(MSG_DEST_BUFFER, MSG_INFO, 253, t->taskid, strsignal(WSTOPSIG(status)));
    msgbuf[JOBD_MSGBUF_SIZE - 1] = '\0';
    jobd_up_frame(msgbuf, static_cast<int>(strlen(msgbuf)) + 1, SSM_ERROR, t->taskid, SSM_HOME_NODE);
  }
  send_accounting(t->taskid);
  jobd_log("err_data for task %d is %d\n", t->taskid, t->err_data);
  t->msg_passing_pid = -1;
  t->exited = 1;
  // Nothing reads the input of a task that ended: its queue goes.
  jobd_free_stdin_queue(t);
  if (t->stdin_open && t->stdin_pipe[1] >= 0) {
    close(t->stdin_pipe[1]);
    t->stdin_pipe[1] = -1;
  }
  t->stdin_open = 0;
}

void jobd_collect_exits() {
  int status = 0;
  int pid = wait3(&status, WNOHANG, nullptr);
  int first = jobd_task_index_of_pid(pid);
  if (first >= 0)
    jobd_log("in jobd signal handler for task %d, signal %d\n", task_info[first].taskid, SIGCHLD);
  else
    jobd_log("in jobd signal handler, wait returned %d... \n", pid);
  if (pid <= 0) return;
  if (debug_stop_reqd == 1 && num_stopped < num_tasks) {
    count_stopped_tasks(pid);
    return;
  }
  for (; pid > 0; pid = wait3(&status, WNOHANG, nullptr)) {
    if (pid == prichild) {
      jobd_log("exit status from priority daemon is %i\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
      continue;
    }
    int i = jobd_task_index_of_pid(pid);
    if (i >= 0) task_reaped(i, status);
  }
}

static void send_exit_code(task_info_t *t) {
  char text[16];
  int n = snprintf(text, sizeof text, "%d", t->err_data);
  t->exit_sent = 1;
  jobd_up_frame(text, n + 1, SSM_TASK_EXIT, t->taskid, SSM_HOME_NODE);
}

void jobd_send_early_exits() {
  for (int i = 0; i < num_tasks; i++) {
    task_info_t *t = &task_info[i];
    if (t->exited && !t->exit_sent && (t->err_data < 0 || t->err_data == 1) && !t->stdout_open &&
        !t->stderr_open)
      send_exit_code(t);
  }
}

void jobd_send_remaining_exits() {
  for (int i = 0; i < num_tasks; i++) {
    task_info_t *t = &task_info[i];
    if (t->exit_sent) continue;
    jobd_log("err_data for task %d is %d\n", t->taskid, t->err_data);
    send_exit_code(t);
  }
}

// ---- ending the tasks on the daemon's way out --------------------------------

// A forked task whose leader was not reaped: its process group id cannot be
// taken by another process while the leader (alive or a zombie) holds it,
// so only then may the group be signalled.
static bool task_still_running(const task_info_t *t) { return t->forked_pid > 0 && !t->exited; }

// True once the leader ended; it is left unreaped (a zombie still holds
// the group id).
static bool leader_ended(pid_t pid) {
  siginfo_t si;
  memset(&si, 0, sizeof si);
  return waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid;
}

// The leader ended: the rest of its group goes with it, then the leader is
// reaped and the group is never signalled again.
static void finish_group(task_info_t *t, int sig) {
  kill(-t->forked_pid, sig);
  int status;
  for (int n = 0; n < 100; n++) {
    pid_t r = waitpid(t->forked_pid, &status, WNOHANG);
    if (r == t->forked_pid || (r < 0 && errno != EINTR)) break;
    struct timespec pause = {0, 10 * 1000000L};
    nanosleep(&pause, nullptr);
  }
  t->exited = 1;
  t->ending = 0;
}

void jobd_end_started_tasks() {
  if (task_info == nullptr || num_tasks <= 0) return;
  bool any = false;
  // Tasks forked but not yet set up are ended too.
  for (int i = 0; i < num_tasks; i++) {
    task_info_t *t = &task_info[i];
    t->ending = 0;
    if (!task_still_running(t)) continue;
    jobd_log("jobd_exit: ending task %d, process group %d\n", t->taskid, t->forked_pid);
    jobd_signal_task(i, SIGTERM);
    kill(-t->forked_pid, SIGTERM);
    kill(-t->forked_pid, SIGCONT);  // a stopped task acts on SIGTERM once continued
    t->ending = 1;
    any = true;
  }
  for (int waited = 0; any && waited < JOBD_TASK_END_GRACE_MS; waited += 20) {
    struct timespec pause = {0, 20 * 1000000L};
    nanosleep(&pause, nullptr);
    any = false;
    for (int i = 0; i < num_tasks; i++) {
      task_info_t *t = &task_info[i];
      if (!t->ending) continue;
      if (leader_ended(t->forked_pid))
        finish_group(t, SIGKILL);
      else
        any = true;
    }
  }
  for (int i = 0; i < num_tasks; i++) {
    task_info_t *t = &task_info[i];
    if (!t->ending) continue;
    jobd_log("jobd_exit: killing process group %d of task %d\n", t->forked_pid, t->taskid);
    finish_group(t, SIGKILL);
  }
}
