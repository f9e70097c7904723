// The task child's affinity step: chooses the mechanism (scheduler options,
// thread lists or the resource step), sets the thread variables and runs
// the affinity program.  The program is run directly, as the task's user,
// with its standard error discarded; its result is only logged.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pm_jobd.h"
#include "pm_jobd_affinity.h"
#include "pm_jobd_jobenv.h"
#include "pm_jobd_start_block.h"
#include "pm_jobd_tasks.h"
#include "sayMessage.h"
#include "x_compat_linux.h"

// The work runs in two stages: scheduler options or a thread list may first set OMP_NUM_THREADS
// and QZSMPOPTS, then the resource step may bind the process through the affinity program. The
// file-level flag openmp_mode carries the outcome of the first stage to the second, and once it is
// set the resource step is skipped. Control enters at jobd_task_affinity, which clears the flags
// before anything else. Failures end in log or debug lines and a plain return, so the caller goes
// on with the task.
int dk_331 = 0;

namespace {

int openmp_mode = 0;  // thread options were set: no resource step
int smpopts_set = 0;  // QZSMPOPTS was there: new options are appended

// A value the task child set itself, else the job's.
const char *task_value(const char *name) {
  // Only an unset variable falls through to the job's settings; one that is set but empty still
  // wins.
  const char *v = getenv(name);
  return v != nullptr ? v : pm_job_getenv(name);
}

// The result is for the log alone: arguments are joined by blanks without quoting, while the
// program itself gets them as separate argv entries.
std::string command_text(const char *program, const std::vector<std::string> &args) {
  std::string text = program;
  for (const std::string &a : args) text += " " + a;
  return text;
}

// Per-task options handed down by the batch scheduler.
void scheduler_form() {
  const char *omp = pm_job_getenv("OMP_NUM_THREADS");
  // openmp_mode is still 0 on this return, so the resource step can run afterwards.
  if (omp == nullptr) return;
  const char *value = pm_job_getenv("MP_TASK_AFFINITY");
  if (pm_job_getenv("DOCKHBATCH") != nullptr)
    jobd_log("OMP_NUM_THREADS = %s \n", omp);
  else
    jobd_log("OMP_NUM_THREADS = %s, MP_TASK_AFFINITY = %s\n", omp, value != nullptr ? value : "");
  // This is set before the per-task options are looked up, so a missing SMPOPTSTASK entry also
  // keeps the resource step from running.
  openmp_mode = 1;
  const char *qz = pm_job_getenv("QZSMPOPTS");
  smpopts_set = qz != nullptr;
  // The number in the name is my_index plus one: index 0 reads SMPOPTSTASK1.
  std::string name = "SMPOPTSTASK" + std::to_string(my_index + 1);
  const char *opts = pm_job_getenv(name.c_str());
  if (opts == nullptr) {
    jobd_log("Cannot set QZSMPOPTS: %s not found. \n", name.c_str());
    return;
  }
  // An existing value stays in front, joined by a colon: "a" and "b" give "a:b".
  std::string text = smpopts_set ? std::string(qz) + ":" + opts : std::string(opts);
  pm_putenv("QZSMPOPTS", text.c_str());
  jobd_log("Setting QZSMPOPTS: %s for %s:  \n", text.c_str(), name.c_str());
}

void thread_form(const char *root, const char *value) {
  // Set whatever the placement finds, so a thread form without known CPUs does not fall back to
  // binding by domain.
  openmp_mode = 1;
  affinity_threads t = affinity_thread_form(root, value, task_value("MP_COMMON_TASKS"), my_taskid,
                                            pm_job_getenv("OMP_NUM_THREADS"), pm_job_getenv("QZSMPOPTS"));
  if (t.set_omp) pm_putenv("OMP_NUM_THREADS", t.omp.c_str());
  if (t.set_qz) pm_putenv("QZSMPOPTS", t.qz.c_str());
}

struct probe_ctx {
  const char *program;
};

// Matches affinity_probe_fn, so the topology scan can run the program without knowing its path,
// which arrives through arg. The raw wait status is returned, not the exit code.
int probe_program(int node, int cpu, void *arg) {
  const probe_ctx *p = static_cast<const probe_ctx *>(arg);
  return affinity_run_program(p->program, {std::to_string(node), "-s", std::to_string(cpu)});
}

void critical_failure() {
  _sayDebug_noX(1, "Critical failure setting up pm_set_affinity(), continuing without affinity support\n");
  jobd_log("Error, cannot call pm_set_affinity: continuing without affinity support\n");
}

void adapter_form(const char *program, const char *network) {
  std::string adapter;
  if (!affinity_adapter_name(network, &adapter)) return;
  std::vector<std::string> args = {std::to_string(getpid()), adapter};
  jobd_log("executing command: %s\n", command_text(program, args).c_str());
  // Zero means a normal exit with code 0. A program that could not be started gives -1, logged as
  // 0xffffffff.
  int status = affinity_run_program(program, args);
  if (status != 0) {
    _sayDebug_noX(1, "pm_set_affinity failed rc = 0x%08x\n", static_cast<unsigned>(status));
    jobd_log("pm_set_affinity rc = 0x%08x\n", static_cast<unsigned>(status));
  } else {
    _sayDebug_noX(1, "pm_set_affinity successfully completed\n");
  }
}

void domain_forms(const char *root, const char *program, int level, const char *value) {
  static affinity_topology topo;
  probe_ctx ctx = {program};
  affinity_scan_topology(root, level, probe_program, &ctx, &topo);
  // The member is computed from the task ids alone, without talking to the other tasks, so they
  // must see the same topology and the same MP_COMMON_TASKS rules to spread out.
  affinity_binding b = affinity_domain_member(&topo, level, value, task_value("MP_COMMON_TASKS"), my_taskid);
  if (!b.bind) {
    critical_failure();
    return;
  }
  jobd_log("Logical Resource for task %d is %d\n", my_taskid, b.member);
  jobd_log("using affinity to system level RAD %d = level member %d\n", b.level, b.member);
  // The option tells the program what kind of number follows. The resource level is tested first,
  // so it gives "-m" whatever its value.
  const char *option = b.level == level ? "-m" : b.level == AFF_LEVEL_CORE ? "-c" : b.level == AFF_LEVEL_CPU ? "-p" : "";
  // getpid() names the task child itself, not the process forked to run the program.
  std::vector<std::string> args = {std::to_string(getpid()), option, std::to_string(b.member)};
  jobd_log("executing command: %s\n", command_text(program, args).c_str());
  int status = affinity_run_program(program, args);
  if (status == -1 || (status & 0xff) != 0) {
    _sayDebug_noX(1, "pm_set_affinity failed rc = 0x%08x\n", static_cast<unsigned>(status));
    jobd_log("pm_set_affinity rc = 0x%08x\n", static_cast<unsigned>(status));
  }
}

void resource_step(const char *root, const char *program, const char *value) {
  int level = affinity_resource_level(root);
  const char *network = task_value("MP_MPI_NETWORK");
  jobd_log("MP_TASK_AFFINITY = %s, MP_MPI_NETWORK = %s\n", value, network != nullptr ? network : "");
  // Only the first two characters count. This is also the path of a job without MP_TASK_AFFINITY,
  // whose value defaults to "-1".
  if (strncmp(value, "-1", 2) == 0) {
    _sayDebug_noX(1, "Affinity is not requested; MP_TASK_AFFINITY: -1");
    jobd_log("Affinity is not requested\n");
    return;
  }
  if (value[0] == 'Z' || value[0] == 'z') {
    adapter_form(program, network);
    return;
  }
  domain_forms(root, program, level, value);
}

}  // namespace

int affinity_run_program(const char *program, const std::vector<std::string> &args) {
  std::vector<char *> argv;
  // The array borrows the character data of program and args, so both must stay unchanged until
  // the child has called execv.
  argv.push_back(const_cast<char *>(program));
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  // The daemon's child-signal handler is still installed here: while the
  // program runs, SIGCHLD takes its default action, so that nothing else
  // reaps it (a signal left pending is then dropped).
  sigset_t chld, before;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  // Blocked before the action changes and before the fork, so a quick exit of the program cannot
  // reach the daemon's handler.
  sigprocmask(SIG_BLOCK, &chld, &before);
  struct sigaction dfl = {}, old;
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGCHLD, &dfl, &old);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 2);
    // A signal mask survives execv; without this the program would start with SIGCHLD blocked.
    sigprocmask(SIG_SETMASK, &before, nullptr);
    execv(program, argv.data());
    // Reached only when execv fails; the parent then sees wait status 0x7f00. _exit leaves the
    // stdio buffers copied from the parent unwritten.
    _exit(127);
  }
  // Stays -1 when fork fails, which is how callers recognise that nothing was run.
  int status = -1;
  if (pid > 0) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // The mask is restored while the default action is still in place, which discards a pending
  // SIGCHLD. In the other order the daemon's handler would run for a child already reaped here.
  sigprocmask(SIG_SETMASK, &before, nullptr);
  sigaction(SIGCHLD, &old, nullptr);
  return status;
}

void jobd_task_affinity(const char *root, const char *program) {
  openmp_mode = 0;
  smpopts_set = 0;
  const char *value = pm_job_getenv("MP_TASK_AFFINITY");
  if (value == nullptr) value = "-1";
  if (smpoptscount != 0)
    scheduler_form();
  else if ((value[0] == 'C' || value[0] == 'c') && strchr(value, ':') != nullptr)
    thread_form(root, value);
  // dk_331 stops only the binding; the thread variables above may have been set all the same.
  if (dk_331 == 0 && openmp_mode == 0) resource_step(root, program, value);
}
