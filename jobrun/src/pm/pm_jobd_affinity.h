// Task CPU affinity, decided in the task child just before the user's
// program runs: per-task thread options handed down by the batch scheduler,
// thread placement lists for the CPU:n and CORE:n forms (OMP_NUM_THREADS
// and QZSMPOPTS), or binding the task to an adapter, a node, a core or a CPU
// through the affinity program.  Nothing here stops a task from starting.
//
// The placement rules read the /sys and /proc files below a root directory
// that the caller names ("/" on a node; tests give fabricated trees).
#pragma once

#include <string>
#include <vector>

extern int dk_331;  // 1 when the batch scheduler does the tasks' affinity

// Domain levels of the topology table; the resource (node) level is read
// from the device tree and is 3 on every machine seen so far.
constexpr int AFF_LEVEL_MCM = 3;
constexpr int AFF_LEVEL_CORE = 4;
constexpr int AFF_LEVEL_CPU = 5;
constexpr int AFF_MAX_CPUS = 256;  // CPU numbers the topology table holds

// MP_COMMON_TASKS: "0", or the number of the other tasks of this daemon
// followed by ":" and each of their ids.
struct affinity_common {
  bool alone = true;  // the text was "0" (or empty)
  int others = 0;
  std::vector<int> ids;
};
affinity_common affinity_parse_common(const char *text);

// ---- thread placement lists (CPU:n, CORE:n) -----------------------------------
struct affinity_threads {
  int threads = 0;             // the thread count
  bool set_omp = false;        // OMP_NUM_THREADS is to be set to omp
  std::string omp;
  bool set_qz = false;         // QZSMPOPTS is to be set to qz
  std::string qz;
  std::vector<int> cpus;       // one CPU per thread; empty when none is known
};

// The thread form of value (it begins with "C" or "c" and holds ":") for
// task taskid, given the task's OMP_NUM_THREADS and QZSMPOPTS (nullptr when
// unset).
affinity_threads affinity_thread_form(const char *root, const char *value, const char *common_tasks, int taskid,
                                      const char *omp_num_threads, const char *qzsmpopts);

// ---- topology of the resource step -------------------------------------------
struct affinity_topology {
  int slot[AFF_MAX_CPUS][6];  // per CPU number: 5 when recorded, -, -, node, core, CPU
  bool usable = false;        // every directory of the scan could be read
  int max_node = -1, max_core = -1, max_cpu = -1;
};

// Asks the affinity program whether the second hardware threads of node are
// in use ("node -s cpu"); returns the program's wait status.
typedef int (*affinity_probe_fn)(int node, int cpu, void *arg);

// The resource level (3); logs when the device tree cannot be read.
int affinity_resource_level(const char *root);

// Scans root/sys/devices/system/node into topo.  An odd CPU is recorded only
// when the probe, run once for the first odd CPU met, exits with 1.
void affinity_scan_topology(const char *root, int level, affinity_probe_fn probe, void *probe_arg,
                            affinity_topology *topo);

// ---- the domain to bind to -----------------------------------------------------
struct affinity_binding {
  bool bind = false;  // false: critical failure, the program is not run
  int level = 0;
  int member = 0;
};

// The domain a task binds to for the value (MCM, CORE, CPU, a list of node
// numbers or one node number) over a scanned topology.
affinity_binding affinity_domain_member(const affinity_topology *topo, int resource_level, const char *value,
                                        const char *common_tasks, int taskid);

// The adapter name of the ZAD form from MP_MPI_NETWORK; false (after the
// log lines) when there is none.
bool affinity_adapter_name(const char *mpi_network, std::string *name);

// ---- the task child's step ---------------------------------------------------------
// Applies the task's affinity: root is the directory the system files are
// read below, program the affinity program.  Reads MP_TASK_AFFINITY and the
// thread settings of the job, may set OMP_NUM_THREADS and QZSMPOPTS, and
// runs the program as the task's user.  Returns whatever happens.
void jobd_task_affinity(const char *root, const char *program);

// Runs program with args (no shell, standard error to /dev/null) and waits
// for it; returns its wait status, or -1 when it could not be started.
int affinity_run_program(const char *program, const std::vector<std::string> &args);

// root joined with an absolute path, without a doubled "/".
std::string affinity_path(const char *root, const char *path);
