// Task CPU affinity: thread placement lists and the domain a task binds to,
// over fabricated /sys and /proc trees; the task child's step with the
// recording stand-in of the affinity program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "pm_jobd.h"
#include "pm_jobd_affinity.h"
#include "pm_jobd_start_block.h"
#include "pm_jobd_tasks.h"

namespace {

// A fabricated machine: nodes with their CPU numbers, CPUs with a
// physical_id file, cores of the device tree.
struct Machine {
  // Node number to CPU numbers. Gaps in either are allowed, and an empty list still creates the
  // node's directory, only without CPUs.
  std::map<int, std::vector<int>> nodes;
  // How many CPUs get a physical_id file under system/cpu. This is independent of nodes: the
  // thread form "CPU:n" counts these, while the domain tests describe their CPUs through nodes.
  int physical_ids = 0;
  // Number of core entries in the device tree, which the "CORE:n" thread form needs; with 0 the
  // directory itself is absent.
  int tree_cores = 0;
  bool no_node_dir = false;
};

// Creates each level of an absolute path in turn. The result of mkdir is ignored, so levels that
// exist already do no harm and calls may overlap; a real failure shows only later, when the tree
// is read.
void mkdirs(const std::string &path) {
  std::string p;
  std::stringstream in(path);
  std::string part;
  while (std::getline(in, part, '/')) {
    if (part.empty()) continue;
    p += "/" + part;
    mkdir(p.c_str(), 0755);
  }
}

void write_file(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

// Builds the machine on disk under a temporary root and removes it on destruction, so the object
// has to live for as long as the code under test reads from root().
class Tree {
 public:
  explicit Tree(const Machine &m) {
    // A writable array, since mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/pm-affinity.XXXXXX";
    root_ = mkdtemp(dir);
    std::string node = root_ + "/sys/devices/system/node";
    if (!m.no_node_dir) {
      mkdirs(node);
      write_file(node + "/possible", "0\n");
      for (const auto &[n, cpus] : m.nodes) {
        std::string nd = node + "/node" + std::to_string(n);
        mkdirs(nd);
        write_file(nd + "/cpulist", "x\n");  // no CPU: "cpu" without a number
        // Another entry that is not a CPU; the scan has to pick the cpuN directories out of such
        // neighbours.
        mkdirs(nd + "/memory0");
        for (int c : cpus) mkdirs(nd + "/cpu" + std::to_string(c));
      }
    }
    std::string cpu = root_ + "/sys/devices/system/cpu";
    // Starts with "cpu" but has no number after it, so a match on the prefix alone would count it.
    mkdirs(cpu + "/cpufreq");
    for (int c = 0; c < m.physical_ids; c++) {
      mkdirs(cpu + "/cpu" + std::to_string(c));
      // Four CPUs share an id: CPUs 0 to 3 hold 0 and CPUs 4 to 7 hold 1.
      write_file(cpu + "/cpu" + std::to_string(c) + "/physical_id", std::to_string(c / 4) + "\n");
    }
    mkdirs(cpu + "/cpu99");  // no physical_id: not counted
    if (m.tree_cores > 0) {
      std::string cores = root_ + "/proc/device-tree/cpus";
      mkdirs(cores);
      for (int c = 0; c < m.tree_cores; c++) mkdirs(cores + "/PowerQuandel@" + std::to_string(c));
      // A neighbour of the cores under a different name, present to be passed over when cores are
      // counted.
      mkdirs(cores + "/l2-cache@0");
    }
  }
  ~Tree() { std::system(("rm -rf '" + root_ + "'").c_str()); }
  const char *root() const { return root_.c_str(); }

 private:
  std::string root_;
};

// Keeps the daemon log of a test in a temporary file.
class LogCapture {
 public:
  LogCapture() {
    // The daemon's log stream and its switch are set together and reset together in the
    // destructor, so code running after the capture does not write to a closed file. Construct it
    // before the calls whose messages are wanted.
    jobd_lfp = tmpfile();
    jobdlog = 1;
  }
  ~LogCapture() {
    fclose(jobd_lfp);
    jobd_lfp = nullptr;
    jobdlog = 0;
  }
  // Returns the whole log so far. The flush and rewind are needed to switch the stream from
  // writing to reading; reading on to end of file leaves it ready for further writes behind the
  // existing text.
  std::string text() {
    fflush(jobd_lfp);
    rewind(jobd_lfp);
    std::string out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, jobd_lfp)) > 0) out.append(buf, n);
    return out;
  }
};

// Both nodes have several odd CPUs, so which one is probed is left open. Use it only where the
// arguments of the probe are not checked.
Machine two_nodes_of_four() { return Machine{{{0, {0, 1, 2, 3}}, {1, {4, 5, 6, 7}}}, 0, 0, false}; }
// Two nodes with one odd CPU between them: the probe is always "0 -s 1".
Machine small_two_nodes() { return Machine{{{0, {0, 1}}, {1, {2}}}, 0, 0, false}; }

// ---- thread forms ------------------------------------------------------------

struct ThreadCase {
  // One call of affinity_thread_form with its expected result. An expected nullptr means the
  // variable must not be set at all, which differs from being set to an empty text.
  const char *name;
  Machine machine;
  // common holds the number of the other tasks, then their ids. A task's position is the number of
  // listed ids below its own: task 2 with "2:0:1" is at position 2, task 0 with "1:1" at position
  // 0.
  const char *value, *common;
  int taskid;
  const char *omp, *qz;        // the job's settings (nullptr: unset)
  const char *omp_out, *qz_out;  // what the task gets (nullptr: left alone)
};

TEST(AffinityThreads, PlacementLists) {
  const Machine eight{{}, 8, 0, false};
  const Machine four_cores{{}, 0, 4, false};
  const Machine none{{}, 0, 0, false};
  // A list starts at position times threads: task 1 under CPU:2 starts at 2 and gets 2,3. Under
  // CORE:2 it gets cores 2 and 3, whose first CPUs are 4 and 6 at two CPUs per core. On four CPUs,
  // CPU:3 at position 1 gives 3,4,5, wrapped to 3,0,1. An OMP_NUM_THREADS set by the job replaces
  // the requested count and is itself left alone.
  const ThreadCase cases[] = {
      {"CPU:2 task 0", eight, "CPU:2", "1:1", 0, nullptr, nullptr, "2", "parthds=2;procs=0,1"},
      {"CPU:2 task 1", eight, "CPU:2", "1:0", 1, nullptr, nullptr, "2", "parthds=2;procs=2,3"},
      {"CORE:2 task 0", four_cores, "CORE:2", "1:1", 0, nullptr, nullptr, "2", "parthds=2;procs=0,2"},
      {"CORE:2 task 1", four_cores, "core:2", "1:0", 1, nullptr, nullptr, "2", "parthds=2;procs=4,6"},
      {"QZSMPOPTS parthds wins, stays in front", eight, "CPU:2", "1:1", 0, nullptr, "xyz=1,parthds=3", "3",
       "xyz=1,parthds=3:parthds=3;procs=0,1,2"},
      {"OMP_NUM_THREADS wins", eight, "CPU:2", "0", 0, "4", "old", nullptr, "parthds=4;procs=0,1,2,3"},
      {"index wraps at the CPU count", Machine{{}, 4, 0, false}, "CPU:3", "1:0", 1, nullptr, nullptr, "3",
       "parthds=3;procs=3,0,1"},
      // The third task of three, one thread each on four CPUs: position 2.
      {"position bound is the CPU count", Machine{{}, 4, 0, false}, "CPU:1", "2:0:1", 2, nullptr, nullptr, "1",
       "parthds=1;procs=2"},
      // No physical_id files (x86): a thread count and no list, no endless loop.
      {"CPU form without CPUs", none, "CPU:2", "1:0", 1, nullptr, nullptr, "2", nullptr},
      {"CORE form without a device tree", none, "CORE:2", "0", 0, nullptr, "keep", "2", nullptr},
      {"neither form", eight, "CX:2", "0", 0, nullptr, nullptr, nullptr, nullptr},
      {"zero threads", eight, "CPU:0", "0", 0, nullptr, nullptr, nullptr, nullptr},
  };
  for (const ThreadCase &c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree(c.machine);
    affinity_threads t = affinity_thread_form(tree.root(), c.value, c.common, c.taskid, c.omp, c.qz);
    // The flag is compared along with the text: a field left unset appears as "<unset>", so it
    // cannot pass for an empty value.
    EXPECT_EQ(t.set_omp ? t.omp : "<unset>", c.omp_out ? c.omp_out : "<unset>");
    EXPECT_EQ(t.set_qz ? t.qz : "<unset>", c.qz_out ? c.qz_out : "<unset>");
  }
}

TEST(AffinityThreads, LogShowsTheDecision) {
  LogCapture log;
  Tree tree(Machine{{}, 8, 0, false});
  // The job's 3 threads win over the requested 2. At position 1 the list therefore starts at 1 *
  // 3, which explains procs=3,4,5 in the last message.
  affinity_thread_form(tree.root(), "CPU:2", "1:0", 1, "3", nullptr);
  std::string text = log.text();
  EXPECT_NE(text.find("OMP_NUM_THREADS value 3 does not match MP_TASK_AFFINITY parallel threads 2"), std::string::npos);
  EXPECT_NE(text.find("Logical CPU Id is 1\n"), std::string::npos);
  // 2 is ENOENT: the cpu99 directory exists, but its physical_id file does not.
  EXPECT_NE(text.find("/cpu99/physical_id, errno:2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Setting QZSMPOPTS: parthds=3;procs=3,4,5 for task 1 \n"), std::string::npos) << text;
}

// ---- domains ---------------------------------------------------------------------

struct DomainCase {
  // A machine and a request with the expected binding. In the rows, MCM and node numbers bind at
  // level 3, CORE at level 4 and CPU at level 5.
  const char *name;
  Machine machine;
  const char *value, *common;
  int taskid;
  // 1 says the odd CPUs are in use, 0 that they are idle; 3 serves as a failure of the program.
  int probe_status;  // exit status of the probe
  bool bind;
  // Not compared when bind is false; the zeros in those rows are fillers.
  int level, member;
};

// Shifts the status into the place where a wait status carries the exit code, because the scan
// expects the form that system and waitpid return.
int probe_exit(int, int, void *arg) { return *static_cast<int *>(arg) << 8; }

TEST(AffinityDomains, MemberOfEachForm) {
  const Machine one_node{{{0, {0, 1, 2, 3, 4, 5, 6, 7}}}, 0, 0, false};
  const Machine four_nodes{{{0, {0, 1}}, {1, {2, 3}}, {2, {}}, {3, {6, 7}}}, 0, 0, false};
  // MCM deals tasks round the nodes: position 2 on two nodes returns to node 0. A list first drops
  // nodes without CPUs, so "1,2,3" becomes 1,3 and position 1 gets node 3. A number alone is taken
  // as it stands, even for the empty node 2. For CPU, position 1 gives CPU 1 when odd CPUs are in
  // use, but CPU 2 when they are idle; a failing probe counts as idle, so position 2 gives CPU 4.
  const DomainCase cases[] = {
      {"MCM task 0", two_nodes_of_four(), "MCM", "2:1:2", 0, 1, true, 3, 0},
      {"MCM task 1", two_nodes_of_four(), "MCM", "2:0:2", 1, 1, true, 3, 1},
      {"MCM task 2", two_nodes_of_four(), "mcm", "2:0:1", 2, 1, true, 3, 0},
      {"MCM alone", two_nodes_of_four(), "MCM", "0", 0, 1, true, 3, 0},
      {"list task 0", four_nodes, "1,3", "1:1", 0, 1, true, 3, 1},
      {"list task 1", four_nodes, "1,3", "1:0", 1, 1, true, 3, 3},
      {"list entry without CPUs skipped", four_nodes, "1,2,3", "1:0", 1, 1, true, 3, 3},
      {"list whose first entry has no CPUs", four_nodes, "2,0", "0", 0, 1, true, 3, 0},
      {"one MCM number", four_nodes, "3", "2:0:1", 2, 1, true, 3, 3},
      {"one MCM number without CPUs", four_nodes, "2", "0", 0, 1, true, 3, 2},
      {"CPU, odd CPUs in use", one_node, "CPU", "1:0", 1, 1, true, 5, 1},
      {"CPU, odd CPUs idle", one_node, "cpu", "1:0", 1, 0, true, 5, 2},
      {"CPU, probe failing", one_node, "CPU", "2:0:1", 2, 3, true, 5, 4},
      {"CORE task 2", one_node, "CORE", "2:0:1", 2, 1, true, 4, 2},
      {"CORE task 0 of a node with cores 0 to 3", one_node, "CORE", "3:1:2:3", 0, 1, true, 4, 0},
      {"more tasks than CPUs", Machine{{{0, {0}}}, 0, 0, false}, "MCM", "2:0:1", 2, 1, false, 0, 0},
      {"list too small for the tasks", four_nodes, "1,2", "2:0:1", 2, 1, false, 0, 0},
      {"no node directory", Machine{{}, 0, 0, true}, "MCM", "0", 0, 1, false, 0, 0},
      {"no node directory, a number", Machine{{}, 0, 0, true}, "1", "0", 0, 1, false, 0, 0},
      {"machine without CPUs in nodes", Machine{{{0, {}}}, 0, 0, false}, "CORE", "0", 0, 1, false, 0, 0},
      {"value neither form nor number", two_nodes_of_four(), "SNI", "0", 0, 1, false, 0, 0},
  };
  for (const DomainCase &c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree(c.machine);
    affinity_topology topo;
    // A copy that can be changed, since the probe's argument is a plain void pointer and the case
    // is const.
    int status = c.probe_status;
    // Has to come before the member is chosen: the choice works on the topology filled in here and
    // takes no root of its own.
    affinity_scan_topology(tree.root(), AFF_LEVEL_MCM, probe_exit, &status, &topo);
    affinity_binding b = affinity_domain_member(&topo, AFF_LEVEL_MCM, c.value, c.common, c.taskid);
    EXPECT_EQ(b.bind, c.bind);
    // A wrong bind has been reported just above; level and member mean something only when a
    // binding was both expected and made.
    if (b.bind && c.bind) {
      EXPECT_EQ(b.level, c.level);
      EXPECT_EQ(b.member, c.member);
    }
  }
}

TEST(AffinityDomains, UnavailableListEntryIsLogged) {
  LogCapture log;
  Tree tree(Machine{{{0, {0, 1}}, {1, {2, 3}}, {2, {}}, {3, {6, 7}}}, 0, 0, false});
  affinity_topology topo;
  int status = 1;
  affinity_scan_topology(tree.root(), AFF_LEVEL_MCM, probe_exit, &status, &topo);
  // Node 2 has no CPUs, so it is logged as unavailable and passed over. Task 1 at position 1 then
  // falls on node 3, whose two CPUs the last message reports.
  affinity_domain_member(&topo, AFF_LEVEL_MCM, "1,2,3", "1:0", 1);
  std::string text = log.text();
  EXPECT_NE(text.find("MCM list: 1,2,3 \n"), std::string::npos);
  EXPECT_NE(text.find("MCM 2 not available, errno:"), std::string::npos);
  EXPECT_NE(text.find("MCM 3 has 2 processors\n"), std::string::npos) << text;
}

// The probe runs once, for the first odd CPU, with that node and CPU.
TEST(AffinityDomains, ProbeAndCpuNumbersPastTheTable) {
  // 255 is the highest CPU number the table takes here; 256, 511 and 100000 lie beyond it and must
  // be neither stored nor probed.
  Tree tree(Machine{{{1, {0, 1, 3, 255, 256, 511, 100000}}}, 0, 0, false});
  std::vector<std::pair<int, int>> calls;
  // The lambda captures nothing, so it can be passed as a plain function pointer; the list of
  // calls travels through arg instead. It answers with exit status 1, odd CPUs in use.
  auto probe = [](int node, int cpu, void *arg) {
    static_cast<std::vector<std::pair<int, int>> *>(arg)->push_back({node, cpu});
    return 1 << 8;
  };
  affinity_topology topo;
  affinity_scan_topology(tree.root(), AFF_LEVEL_MCM, probe, &calls, &topo);
  // Fatal on purpose, as the lines below index the first call.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, 1);
  // Several odd CPUs qualify and the order of directory entries is not fixed, so the test asks
  // only for an odd number within the table.
  EXPECT_NE(calls[0].second % 2, 0);
  EXPECT_LT(calls[0].second, AFF_MAX_CPUS);
  EXPECT_TRUE(topo.usable);
  EXPECT_EQ(topo.max_cpu, 255);
  // Two CPUs make a core, rounded down: 255 / 2 is 127, and CPU 3 belongs to core 1.
  EXPECT_EQ(topo.max_core, 127);
  EXPECT_EQ(topo.max_node, 1);
  EXPECT_EQ(topo.slot[255][0], 5);
  EXPECT_EQ(topo.slot[255][AFF_LEVEL_MCM], 1);
  EXPECT_EQ(topo.slot[3][AFF_LEVEL_CORE], 1);
  // CPU 2 is missing from the node, and -1 marks such a slot as unused.
  EXPECT_EQ(topo.slot[2][0], -1);
}

// The first instance alone decides: eth0 in front is refused although nuvo0 follows. A name
// shorter than the prefix, "nu", comes out as "nuvo".
TEST(AffinityAdapter, NameFromTheNetworkString) {
  // Far longer than an ordinary device name, to show that the result is not cut to a fixed length.
  std::string long_name = "nuvo" + std::string(5000, '7');
  struct {
    const char *network;
    bool ok;
    std::string name;
  } cases[] = {
      {"@2:5,nuvo0:6,nuvo0", true, "nuvo0"},
      {"@1:5,nuvo12", true, "nuvo12"},
      {"@1:5,nu", true, "nuvo"},
      {"@1:5,eth0:6,nuvo0", false, ""},
      {"@1:5", false, ""},
      {nullptr, false, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.network ? c.network : "(unset)");
    std::string name;
    EXPECT_EQ(affinity_adapter_name(c.network, &name), c.ok);
    if (c.ok) {
      EXPECT_EQ(name, c.name);
    }
  }
  std::string name, network = "@1:5," + long_name;
  ASSERT_TRUE(affinity_adapter_name(network.c_str(), &name));
  EXPECT_EQ(name, long_name);
}

// ---- the task child's step, with the recording stand-in ------------------------

const char *const kVars[] = {"MP_TASK_AFFINITY", "MP_COMMON_TASKS", "MP_MPI_NETWORK", "OMP_NUM_THREADS",
                             "QZSMPOPTS",        "SMPOPTSTASK1",    "SMPOPTSTASK2",   "PM_FAKE_AFFINITY_LOG",
                             "PM_FAKE_AFFINITY_STATUS", "PM_FAKE_AFFINITY_PROBE", "DOCKHBATCH"};

// Runs the whole step in this process. Its input is the environment and a few globals, both reset
// around each test; its output is the changed environment and the file in which the recorder
// program notes its calls.
class AffinityStep : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *v : kVars) unsetenv(v);
    const char *src = getenv("PM_SOURCE_DIR");
    // Without PM_SOURCE_DIR the path is relative, and the tests must then be started from the top
    // of the source tree.
    program_ = std::string(src ? src : ".") + "/tests/fakes/affinity/pm_set_affinity_recorder";
    char path[] = "/tmp/pm-affinity-calls.XXXXXX";
    int fd = mkstemp(path);
    // mkstemp is used to reserve a unique name; the recorder is told the path and needs no
    // descriptor from here.
    close(fd);
    calls_ = path;
    setenv("PM_FAKE_AFFINITY_LOG", calls_.c_str(), 1);
    my_taskid = 0;
    my_index = 0;
    smpoptscount = 0;
    // SchedulerOptions leaves this at 1, which would suppress the step in a test run after it.
    dk_331 = 0;
  }
  void TearDown() override {
    unlink(calls_.c_str());
    for (const char *v : kVars) unsetenv(v);
    smpoptscount = 0;
  }
  // The tree exists just for the duration of the call, while the recorded calls pile up in one
  // file across several runs of a test.
  void Run(const Machine &m) {
    Tree tree(m);
    jobd_task_affinity(tree.root(), program_.c_str());
  }
  // The calls, the pid of this process shown as PID.
  std::string Calls() {
    std::ifstream in(calls_);
    std::string all, line, pid = std::to_string(getpid());
    while (std::getline(in, line)) {
      // The blank belongs to the match, so pid 42 does not fit a line that begins with 421. "42 -m
      // 1" becomes "PID -m 1", and the probe's "0 -s 1" stays as it is.
      if (line.compare(0, pid.size() + 1, pid + " ") == 0) line = "PID" + line.substr(pid.size());
      all += line + "\n";
    }
    return all;
  }
  static std::string Env(const char *name) {
    const char *v = getenv(name);
    return v ? v : "<unset>";
  }
  std::string program_, calls_;
};

TEST_F(AffinityStep, NotRequested) {
  // The cast gives both elements the type const char *; a bare nullptr would keep the list's type
  // from being deduced.
  for (const char *value : {"-1", static_cast<const char *>(nullptr)}) {
    if (value)
      setenv("MP_TASK_AFFINITY", value, 1);
    else
      unsetenv("MP_TASK_AFFINITY");
    // A value to lose: it shows that the step leaves the job's own setting alone when no affinity
    // is requested.
    setenv("QZSMPOPTS", "keep", 1);
    Run(small_two_nodes());
    EXPECT_EQ(Calls(), "");
    EXPECT_EQ(Env("QZSMPOPTS"), "keep");
    EXPECT_EQ(Env("OMP_NUM_THREADS"), "<unset>");
  }
}

// A failing program changes nothing: the step returns after its calls.
TEST_F(AffinityStep, ProgramFailingStillReturns) {
  LogCapture log;
  setenv("MP_TASK_AFFINITY", "MCM", 1);
  setenv("MP_COMMON_TASKS", "1:0", 1);
  my_taskid = 1;
  setenv("PM_FAKE_AFFINITY_STATUS", "3", 1);
  Run(small_two_nodes());
  // The first line is the probe, node 0 with its odd CPU 1. The second binds this process to node
  // 1, since task 1 stands at position 1 of two nodes. The failed probe does not prevent the
  // second call.
  EXPECT_EQ(Calls(), "0 -s 1\nPID -m 1\n");
  std::string text = log.text();
  EXPECT_NE(text.find("Logical Resource for task 1 is 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("using affinity to system level RAD 3 = level member 1\n"), std::string::npos);
  EXPECT_NE(text.find("executing command: " + program_ + " " + std::to_string(getpid()) + " -m 1\n"),
            std::string::npos);
}

TEST_F(AffinityStep, CriticalFailureRunsNothing) {
  LogCapture log;
  setenv("MP_TASK_AFFINITY", "CPU", 1);
  // Without a node directory there is no CPU to probe either, so even the first call is absent.
  Run(Machine{{}, 0, 0, true});
  EXPECT_EQ(Calls(), "");
  std::string text = log.text();
  EXPECT_NE(text.find("Problem opening "), std::string::npos);
  EXPECT_NE(text.find("Error, cannot call pm_set_affinity: continuing without affinity support\n"),
            std::string::npos);
}

TEST_F(AffinityStep, AdapterForm) {
  LogCapture log;
  setenv("MP_TASK_AFFINITY", "ZAD", 1);
  setenv("MP_MPI_NETWORK", "@1:5,nuvo3", 1);
  Run(small_two_nodes());
  // The adapter form passes the name straight to the program; no probe line comes before it.
  EXPECT_EQ(Calls(), "PID nuvo3\n");
  unsetenv("MP_MPI_NETWORK");
  Run(small_two_nodes());
  // The file still holds the line from the first run, so unchanged text means that the second run
  // called nothing.
  EXPECT_EQ(Calls(), "PID nuvo3\n");
  EXPECT_NE(log.text().find("adapter(ZAD) Affinity is not possible under IP."), std::string::npos);
}

// The thread form sets the variables and skips the resource step.
TEST_F(AffinityStep, ThreadFormSetsTheVariables) {
  setenv("MP_TASK_AFFINITY", "CPU:2", 1);
  setenv("MP_COMMON_TASKS", "1:0", 1);
  my_taskid = 1;
  // The two parts of the machine differ on purpose: procs=2,3 can come only from the eight
  // physical_id CPUs, as the node has just 0 and 1.
  Run(Machine{{{0, {0, 1}}}, 8, 0, false});
  EXPECT_EQ(Env("OMP_NUM_THREADS"), "2");
  EXPECT_EQ(Env("QZSMPOPTS"), "parthds=2;procs=2,3");
  EXPECT_EQ(Calls(), "");
}

// A daemon running as the user kept the scheduler's per-task options.
TEST_F(AffinityStep, SchedulerOptions) {
  smpoptscount = 2;
  // The variable's number is the index plus one, so index 1 reads SMPOPTSTASK2. Its text is joined
  // to the job's QZSMPOPTS with a colon.
  my_index = 1;
  setenv("MP_TASK_AFFINITY", "MCM", 1);
  setenv("OMP_NUM_THREADS", "4", 1);
  setenv("QZSMPOPTS", "spins=0", 1);
  setenv("SMPOPTSTASK2", "parthds=4;procs=4,5,6,7", 1);
  Run(small_two_nodes());
  EXPECT_EQ(Env("QZSMPOPTS"), "spins=0:parthds=4;procs=4,5,6,7");
  EXPECT_EQ(Calls(), "");  // thread options set: no binding

  unsetenv("SMPOPTSTASK2");
  unsetenv("QZSMPOPTS");
  // OMP_NUM_THREADS is still set, but with no per-task text to take over, QZSMPOPTS must remain
  // unset rather than become empty.
  Run(small_two_nodes());
  EXPECT_EQ(Env("QZSMPOPTS"), "<unset>");

  // Without OMP_NUM_THREADS the scheduler form does nothing; the binding runs.
  unsetenv("OMP_NUM_THREADS");
  Run(small_two_nodes());
  // The member follows my_taskid, which is still 0, and not my_index, which is 1.
  EXPECT_EQ(Calls(), "0 -s 1\nPID -m 0\n");

  // The scheduler doing the affinity: nothing runs.
  dk_331 = 1;
  Run(small_two_nodes());
  // The same two lines as before, left by the previous run: this one has added neither a probe nor
  // a binding.
  EXPECT_EQ(Calls(), "0 -s 1\nPID -m 0\n");
}

}  // namespace
