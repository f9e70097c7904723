// The task child: between the fork and the execution of the user's program
// it leads its own process group, wires its pipes to descriptors 0 to 2,
// builds the task's environment, takes on the job's user with its groups,
// limits and priority, changes to the job's directory, applies the task's
// CPU affinity and executes the program.  A failed step exits with status 255 (the task is then reported
// with -127); none of the daemon's exit steps run here.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pm_contact.h"
#include "pm_jobd_affinity.h"
#include "pm_jobd_loop.h"
#include "pm_jobd_nofile.h"
#include "pm_jobd_start_block.h"
#include "pm_jobd_fabricd.h"
#include "pm_jobd_jobenv.h"
#include "pm_paths.h"
#include "pm_jobd_task_prep.h"
#include "pm_jobd_tasks.h"
#include "pm_jobd_windows.h"

// The user's password entry and the entry of the job's group, looked up by
// the daemon's identity check.
extern struct passwd *passwd_struct;
extern struct group *group_struct;

extern char **environ;

namespace {

constexpr rlim_t CORE_DEFAULT = 0x3FFFFC00;

task_info_t *me = nullptr;

// Ends the child after a failed step.
[[noreturn]] void child_fail() {
  fflush(stderr);
  if (jobd_lfp != nullptr) fflush(jobd_lfp);
  _exit(255);
}

// A catalog message of the child: into the log while it is written and, once
// descriptor 2 is the task's standard-error pipe, as text on it.
template <typename... A>
void child_say(bool to_stderr, unsigned level, int number, A... args) {
  int dests = (jobdlog ? MSG_DEST_FILE : 0) | (to_stderr ? MSG_DEST_STDERR : 0);
  if (dests != 0) jobd_say(dests, level, number, args...);
  fflush(stderr);
}

void log_stamp(const char *what) {
  char stamp[32];
  jobd_log("TASK_START: %s: task %d %s\n", formTime(stamp, sizeof stamp), my_taskid, what);
}

void put_number(const char *name, int value) {
  char text[16];
  snprintf(text, sizeof text, "%d", value);
  pm_job_setenv(name, text);
}

void find_self() {
  jobd_log("Entering child section...\n");
  const char *id = pm_job_getenv("MP_CHILD");
  my_taskid = id != nullptr ? atoi(id) : 0;
  log_stamp("beginning execution");
  my_index = 0;
  for (int i = 0; i < num_tasks; i++)
    if (task_info[i].taskid == my_taskid) my_index = i;
  me = &task_info[my_index];
}

void own_process_group() {
  if (setpgid(0, getpid()) == 0) return;
  int err = errno;
  child_say(false, MSG_ERROR, 248, static_cast<int>(getpid()));
  jobd_log("%d: setpgid error - %s\n", my_taskid, strerror(err));
  child_fail();
}

void dup_pipes() {
  struct {
    int from, to;
    const char *name;
  } d[] = {{me->stdin_pipe[0], 0, "stdin"}, {me->stdout_pipe[1], 1, "stdout"}, {me->stderr_pipe[1], 2, "stderr"}};
  for (auto &e : d) {
    if (dup2(e.from, e.to) < 0) {
      jobd_log("child: dup2 %s error for task %d - %s\n", e.name, my_taskid, strerror(errno));
      child_fail();
    }
  }
  jobd_log("child: pipes successfully duped for task %d \n", my_taskid);
}

// Every descriptor of the daemon is closed at the execution of the program,
// except descriptors 0 to 2 and the task's own pipe ends.
void keep_only_own_descriptors() {
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    struct rlimit rl;
    int top = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 65536 ? static_cast<int>(rl.rlim_cur) : 65536;
    for (int fd = 3; fd < top; fd++) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  int keep[] = {me->stdin_pipe[0],        me->stdout_pipe[1],       me->stderr_pipe[1], me->to_task_pipe[0],
                me->from_task_pipe[1],    revive_ckpt_enabled ? me->ckpt_to_task_pipe[0] : -1,
                revive_ckpt_enabled ? me->ckpt_from_task_pipe[1] : -1};
  for (int fd : keep)
    if (fd >= 0) fcntl(fd, F_SETFD, 0);
}

void device_type() {
  const char *type = pm_job_getenv("MP_DEVTYPE");
  if (type != nullptr) {
    jobd_log("Device Type %s set \n", type);
    return;
  }
  const char *num = pm_job_getenv("MP_DEVNUM");
  if (num == nullptr) return;
  jobd_log("MP_DEVNUM set: %s\n", num);
  // The number is taken as a 16-bit one.
  unsigned short number = static_cast<unsigned short>(strtol(num, nullptr, 10));
  if (number == 0) return;
  const char *missing = nullptr;
  int failed = get_fabricd_dlsyms(&missing);
  if (failed != 0) {
    child_say(true, MSG_ERROR, failed, failed == 222 ? missing : PM_FABRICD_LIB);
    child_say(true, MSG_ERROR, 224);
    child_fail();
  }
  char text[FABRICD_DEVTYPE_SIZE + 1] = {};
  int rc = fabricd_retry([&] { return fabricd_dlsyms.fabricd_api_get_devtype(number, text); });
  if (rc != 0) {
    child_say(true, MSG_ERROR, 220, "fabricd_api_get_devtype", rc);
    child_fail();
  }
  text[FABRICD_DEVTYPE_SIZE - 1] = '\0';
  jobd_log("Device Number %d converted to Device Type %s \n", number, text);
  pm_job_setenv("MP_DEVTYPE", text);
}

// The task's own switch windows of each layer, with the layer's device.
void network_values() {
  if (!load_wtab) return;
  struct {
    const char *name;
    int count;
    const unsigned short *windows;
    const char *device;
  } layers[] = {{"MP_MPI_NETWORK", wtab_count_mpi, mpi_winlist, mpi_device},
                {"MP_QMSG_NETWORK", wtab_count_qmsg, qmsg_winlist, qmsg_device}};
  for (const auto &l : layers) {
    if (l.count <= 0 || l.windows == nullptr) continue;
    char *value = jobd_network_value(l.count, l.windows, my_index, l.device);
    pm_job_setenv(l.name, value);
    free(value);
  }
}

void task_environment() {
  put_number("MP_PIPE_IN", me->to_task_pipe[0]);
  put_number("MP_PIPE_OUT", me->from_task_pipe[1]);
  if (revive_ckpt_enabled) {
    put_number("MP_I_CKPT_PIPE_IN", me->ckpt_to_task_pipe[0]);
    put_number("MP_I_CKPT_PIPE_OUT", me->ckpt_from_task_pipe[1]);
  }
  for (int k = 0; k < me->env_count && me->env != nullptr; k++) {
    size_t n = strlen(me->env[k]) + 1;
    char *name = static_cast<char *>(PM_MALLOC(n)), *value = static_cast<char *>(PM_MALLOC(n));
    if (jobd_task_env_item(me->env[k], name, static_cast<int>(n), value, static_cast<int>(n)) == 0)
      pm_job_setenv(name, value);
    else
      jobd_log("%d: TASK_ENV item without a name ignored: %s\n", my_taskid, me->env[k]);
    free(name);
    free(value);
  }
  device_type();
  network_values();
  put_number("MP_STDIN_DESC", me->stdin_pipe[0]);
  put_number("MP_STDOUT_DESC", me->stdout_pipe[1]);
  put_number("MP_STDERR_DESC", me->stderr_pipe[1]);
  char *common = jobd_common_tasks(my_index);
  pm_job_setenv("MP_COMMON_TASKS", common);
  jobd_log("%d: MP_COMMON_TASKS is <%s>\n", my_taskid, common);
  free(common);
  char key[16];
  snprintf(key, sizeof key, "%d", jobid);
  pm_job_setenv("MP_PARTITION", key);
  jobd_log("%d: partition id is <%s>\n", my_taskid, key);
}

// The groups the daemon looked up for the step (what initgroups sets).
void supplementary_groups() {
  log_stamp("calling initgroups");
  gid_t gid = group_struct != nullptr ? group_struct->gr_gid : static_cast<gid_t>(groupid);
  const task_prep &p = jobd_task_prep;
  int err = p.groups_err;
  if (err == 0 && setgroups(static_cast<size_t>(p.group_count), p.groups) != 0) err = errno;
  if (err != 0) {
    if (my_index == 0) {
      jobd_log("after initgroups failed (*group_struct).gr_gid = %d\n", static_cast<int>(gid));
      jobd_log("after initgroups failed (*group_struct).gr_name = %s\n", groupname);
    }
    child_say(true, MSG_ERROR, 652, err);
    child_fail();
  }
  if (my_index == 0) {
    jobd_log("after initgroups (*group_struct).gr_gid = %d\n", static_cast<int>(gid));
    jobd_log("after initgroups (*group_struct).gr_name = %s\n", groupname);
  }
}

// The daemon's handlers and blocked signals are not the task's: a signal
// that reaches the task during its set-up takes its default action.  Only
// the signals the daemon does not leave at their default need a change.
void default_signals() {
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int k = 0; k < jobd_task_prep.signal_count; k++) sigaction(jobd_task_prep.signals[k], &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The job's environment becomes the task's only once the task runs as the
// user: every lookup before (groups, limits, the network-services library)
// ran with the daemon's own environment.
void take_job_environment() {
  environ = pm_job_environ();
  pm_job_env_use_process(true);
}

// The job's priority, set once the task runs as the user: the user gets no
// priority above what the user may set.
void task_priority() {
  if (pm_job_getenv("MP_I_TAVO") != nullptr) return;
  if (setpriority(PRIO_PROCESS, 0, priority) == 0) return;
  int err = errno;
  child_say(true, MSG_ATTENTION, 654, priority);
  jobd_log("%d: setpriority error - %s\n", my_taskid, strerror(err));
}

// The job's group as the daemon looked it up for the step; its id is
// returned.
gid_t job_group() {
  log_stamp("calling getgrnam");
  const task_prep &p = jobd_task_prep;
  if (p.job_group_fault == 256) {
    child_say(true, MSG_ERROR, 256, groupname, static_cast<const char *>(myname));
    child_fail();
  }
  if (p.job_group_fault == 259) {
    child_say(true, MSG_ERROR, 259, username, groupname, static_cast<const char *>(myname));
    child_fail();
  }
  return p.job_gid;
}

void switch_user(gid_t gid) {
  if (setgid(gid) != 0) {
    int err = errno;
    child_say(true, MSG_ERROR, 248, groupid);
    jobd_log("%d: setgid error - %s\n", my_taskid, strerror(err));
    child_fail();
  }
  // The identity check refused root jobs already; a task never runs as root.
  uid_t uid = passwd_struct != nullptr ? passwd_struct->pw_uid : 0;
  if (uid == 0 || setuid(uid) != 0) {
    int err = uid == 0 ? EPERM : errno;
    child_say(true, MSG_ERROR, 214, userid);
    jobd_log("%d: setuid error - %s\n", my_taskid, strerror(err));
    child_fail();
  }
  // A daemon that is killed outright cannot end its tasks: the task is told
  // by the kernel instead (set after the identity change, which clears it).
  pid_t daemon = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != daemon) raise(SIGTERM);
}

void change_directory() {
  log_stamp("calling chdir");
  if (chdir(pwd) != 0) {
    int err = errno;
    child_say(true, MSG_ERROR, 215, pwd);
    jobd_log("%d: chdir error - %s\n", my_taskid, strerror(err));
    child_fail();
  }
  jobd_log("%d: userid, groupid and cwd set!\n", my_taskid);
  jobd_log("%d: current directory is %s\n", my_taskid, pwd);
  jobd_log("%d: about to start the user's program\n", my_taskid);
  jobd_log("%d: argument list:\n", my_taskid);
  for (int k = 0; k < me->argc; k++) jobd_log("argv[%d] for task %d = %s\n", k, my_taskid, me->argv[k]);
  jobd_log("argv[%d] (in hex) = %x\n", me->argc, 0U);
  jobd_log("child: environment for task %d:\n", my_taskid);
  for (int k = 0; k < me->env_count && me->env != nullptr; k++) jobd_log("    task_env[%d] = %s\n", k, me->env[k]);
  if (my_index == 0) {
    jobd_log("child: common environment data for all tasks: \n");
    for (int k = 0; environ[k] != nullptr; k++) jobd_log("    env[%d] = %s\n", k, environ[k]);
  }
  const char *libpath = pm_job_getenv("LIBPATH");
  jobd_log("%d: LIBPATH = %s\n", my_taskid, libpath != nullptr ? libpath : "");
}

[[noreturn]] void run_program() {
  const char *program = me->argc > 0 ? me->argv[0] : "";
  child_say(true, MSG_INFO, 656, program);
  jobd_task_affinity(PM_SYSTEM_ROOT, PM_AFFINITY_PROGRAM);
  if (debug_stop_reqd == 1) {
    jobd_log("%d: about to ptrace (child)\n", my_taskid);
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
      jobd_log("%d: ptrace traceme (child) failed, errno = %d\n", my_taskid, errno);
  }
  char stamp[32];
  jobd_log("TASK_START: %s: invoking execvp in task %d\n", formTime(stamp, sizeof stamp), my_taskid);
  if (me->argc > 0) execvp(me->argv[0], me->argv);
  int err = me->argc > 0 ? errno : ENOENT;
  jobd_log("%d: error with execvp!, errno is %d", my_taskid, err);
  jobd_log("%d: %s\n", my_taskid, strerror(err));
  child_say(true, MSG_ERROR, 657, program, err);
  char text[256];
  snprintf(text, sizeof text, "execvp error: %s", strerror(err));
  child_say(true, MSG_ERROR, 551, static_cast<const char *>(text));
  if (debug_stop_reqd == 1) {
    int rc = pm_SSM_write(me->from_task_pipe[1], nullptr, 0, SSM_EXECVP_FAILED, my_taskid, SSM_LOCAL_DAEMON);
    if (rc != 0) jobd_log("pm SSM write error: Informing parent that execvp failed, %d\n", rc);
  }
  child_fail();
}

// ---- resource limits -------------------------------------------------------------

struct limit_entry {
  int resource;
  const char *name;      // in message 660
  const char *log_name;  // in the limits log
  bool scaled;           // the soft limit is taken in units of 1024
};

const limit_entry limit_table[] = {
    {RLIMIT_CPU, "cpu", "cpu time", false},
    {RLIMIT_FSIZE, "fsize", "file size", true},
    {RLIMIT_DATA, "data", "data segment", true},
    {RLIMIT_STACK, "stack", "stack", true},
    {RLIMIT_CORE, "core", "core", false},
    {RLIMIT_RSS, "rss", "rss", true},
    {RLIMIT_AS, "as", "process virtual memory", false},
    {RLIMIT_LOCKS, "locks", "process files locked", false},
    {RLIMIT_MEMLOCK, "memlock", "process virtual memory locked", false},
    {RLIMIT_NOFILE, "nofile", "process opened files", false},
    {RLIMIT_NPROC, "nproc", "process forked process", false},
};

const limit_entry *limit_named(const char *name) {
  for (const limit_entry &e : limit_table)
    if (strcmp(e.name, name) == 0) return &e;
  return nullptr;
}

}  // namespace

// The soft limit a task gets from the inherited pair (soft, hard); *warn is
// set when the result is above a finite hard limit.  Exposed for tests.
void jobd_task_limit(int resource, bool scaled, uint64_t soft, uint64_t hard, uint64_t *out, bool *warn) {
  const uint64_t inf = static_cast<uint64_t>(RLIM_INFINITY);
  *warn = false;
  if (soft == inf) {
    *out = hard;
    return;
  }
  if (scaled)
    soft = soft > inf / 1024 ? inf - 1 : soft * 1024;
  else if (resource == RLIMIT_CORE && soft == 0)
    soft = CORE_DEFAULT;
  *out = soft;
  *warn = hard != inf && soft > hard;
}

int jobd_plan_task_limits(task_limit_plan *plan) {
  int count = 0;
  for (const limit_entry &e : limit_table) {
    struct rlimit rl;
    if (getrlimit(e.resource, &rl) != 0) continue;
    uint64_t soft;
    bool warn;
    jobd_task_limit(e.resource, e.scaled, rl.rlim_cur, rl.rlim_max, &soft, &warn);
    task_limit_plan &l = plan[count++];
    l.resource = e.resource;
    l.name = e.name;
    l.warn = warn;
    l.wanted = static_cast<long long>(soft);
    // A soft limit above a finite hard one is refused: the inherited pair stays.
    l.set = warn ? rl : rlimit{static_cast<rlim_t>(soft), rl.rlim_max};
    l.change = l.set.rlim_cur != rl.rlim_cur;
  }
  return count;
}

void get_and_set_limits(const char *) {
  const task_prep &p = jobd_task_prep;
  for (int k = 0; k < p.limit_count; k++) {
    const task_limit_plan &l = p.limits[k];
    if (l.warn) child_say(true, MSG_ATTENTION, 660, l.name, l.wanted, static_cast<long long>(l.set.rlim_max));
    if (l.change) setrlimit(l.resource, &l.set);
  }
}

void log_limits(FILE *) {
  static const char *const order[] = {"core", "rss",     "stack", "data",   "cpu",  "fsize",
                                      "as",   "memlock", "locks", "nofile", "nproc"};
  for (const char *name : order) {
    const limit_entry *e = limit_named(name);
    struct rlimit rl;
    if (e == nullptr || getrlimit(e->resource, &rl) != 0) continue;
    jobd_log("jobd child: %s limit is %lld, hard limit is %lld\n", e->log_name, static_cast<long long>(rl.rlim_cur),
             static_cast<long long>(rl.rlim_max));
  }
}

char *jobd_common_tasks(int index) {
  if (num_tasks <= 1) return PM_STRDUP("0");
  size_t size = 16 + static_cast<size_t>(num_tasks) * 12;
  char *text = static_cast<char *>(PM_MALLOC(size));
  size_t len = static_cast<size_t>(snprintf(text, size, "%d", num_tasks - 1));
  for (int i = 0; i < num_tasks; i++)
    if (i != index) len += static_cast<size_t>(snprintf(text + len, size - len, ":%d", task_info[i].taskid));
  return text;
}

int jobd_task_env_item(const char *item, char *name, int name_size, char *value, int value_size) {
  const char *eq = strchr(item, '=');
  if (eq == nullptr || eq == item) return -1;
  size_t n = static_cast<size_t>(eq - item);
  const char *v = eq + 1;
  size_t m = strcspn(v, " ");
  if (n + 1 > static_cast<size_t>(name_size) || m + 1 > static_cast<size_t>(value_size)) return -1;
  memcpy(name, item, n);
  name[n] = '\0';
  memcpy(value, v, m);
  value[m] = '\0';
  return 0;
}

void jobd_task_child() {
  default_signals();
  find_self();
  own_process_group();
  dup_pipes();
  keep_only_own_descriptors();
  task_environment();
  bool root = getuid() == 0;
  if (root) supplementary_groups();
  gid_t gid = job_group();
  // The task gets the open-file limit the daemon had before the step.
  jobd_task_nofile_restore();
  if (root) {
    get_and_set_limits(username);
    if (jobdlog && my_index == 0) log_limits(jobd_lfp);
    jobd_log("%d: (*group_struct).gr_gid = %d\n", my_taskid, static_cast<int>(gid));
    jobd_log("%d: (*group_struct).gr_name = %s\n", my_taskid, groupname);
    switch_user(gid);
  }
  take_job_environment();
  task_priority();
  change_directory();
  run_program();
}
