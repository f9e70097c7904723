// Node allocation by the batch scheduler, against the scheduler library of
// tests/fakes/dkapi loaded through MP_RMLIB: the task counts of a pool job,
// golden job texts, the version levels, the allocation walk's checks and
// the release of a job that did not run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pm_alloc.h"
#include "pm_alloc_dk.h"
#include "pm_common.h"
#include "pm_common_options.h"
#include "pm_contact.h"
#include "pm_jobrun.h"
#include "pm_tables.h"
#include "test_support.h"

namespace {

// The path is built from PM_BUILD_DIR, or from the current directory when that is unset. Messages
// quote the library's path, so the release tests build their expected text from this same
// function.
std::string fake_library() {
  const char *b = getenv("PM_BUILD_DIR");
  return std::string(b != nullptr ? b : ".") + "/tests/fakes/dkapi/libdkapi.so";
}

// A test first calls describe(), which writes what the scheduler library shall answer, then sets
// the launcher's global options, then calls alloc(). The description reaches the library only
// through the environment, so it must be in place before alloc() runs. Results come back in
// globals: mp_procs, nodes, jobstr and the dk flags.
class DkTest : public ::testing::Test {
 protected:
  std::string dir;
  // SetUp does not reset this count, so a test that runs SetUp again for a further table row still
  // gets a file name it has not used before.
  int descriptions = 0;

  // Table tests also call this by hand for each row. It therefore puts back by assignment the
  // globals that an earlier allocation may have changed, such as jobstr, interactive_dk and
  // dk_job_not_run; otherwise one row's result could leak into the next.
  void SetUp() override {
    open_test_catalog();
    setMessageDestination_noX(MSG_DEST_STDERR, 2);
    pm_options_reset();
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/dk_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    setenv("MP_RMLIB", fake_library().c_str(), 1);
    // These variables may be set in the shell that runs the tests, and they are removed so that
    // the results do not depend on it.
    unsetenv("MP_S_RMLIB_VER");
    unsetenv("DKFAKE_LOG");
    unsetenv("OMP_NUM_THREADS");
    unsetenv("QZSMPOPTS");
    mp_hostfile = const_cast<char *>("NULL");
    interactive_dk = mp_batch = 0;
    ckpt_ev_set = rum = 0;
    load_wtab = 0;
    jobstr.clear();
    dk_class = account = nullptr;
    dk_job_not_run = 0;
  }
  // This may run twice for one test, by hand at the end of a row and again by the framework. The
  // second run finds no directory, which remove_all does not treat as an error.
  void TearDown() override {
    unsetenv("MP_RMLIB");
    unsetenv("DKFAKE_ALLOCATION");
    std::filesystem::remove_all(dir);
  }
  // A new description file (the library reads each one once).
  void describe(const std::string &text) {
    std::string path = dir + "/alloc" + std::to_string(++descriptions);
    // The unnamed stream is destroyed at the end of this statement, which closes the file. The
    // text is thus on disk before the next line makes its path known.
    std::ofstream(path) << text;
    setenv("DKFAKE_ALLOCATION", path.c_str(), 1);
  }
  // Runs one allocation for n tasks and hands back its return code, with its standard error in
  // *err. pm_alloc gets the address of mp_procs and may change it, so tests read the count there
  // afterwards and not from n.
  int alloc(int n, std::string *err) {
    mp_procs = n;
    pm_reset_procs();
    StderrCapture cap;
    int rc = pm_alloc(&mp_procs);
    *err = cap.finish();
    return rc;
  }
};

// Each line gives a host, its address and the numbers of its tasks. Tasks 0 to 3 are on node1 and
// 4 to 7 on node2.
const char EIGHT_TASKS[] = "host node1 127.0.2.1 0,1,2,3\nhost node2 127.0.2.2 4,5,6,7\n";

// The node and task counts of a pool job (MP_RMPOOL, no host list).
TEST_F(DkTest, PoolJobCounts) {
  // The refused rows in numbers: 8 tasks leave a remainder of 2 at 3 per node; 3 nodes times 2
  // make 6 and not 8; 3 nodes exceed 2 tasks; 4 per node comes with neither nodes nor tasks; 200
  // nodes times 100 ask for 20000 tasks.
  struct {
    const char *label;
    int procs, nodes, tpn;  // 0: not given
    int rc, want_procs;
    const char *text_or_message;
  } cases[] = {
      {"tasks per node must divide the tasks", 8, 0, 3, -1, 0, "4163-367"},
      {"nodes times tasks per node must be the tasks", 8, 3, 2, -1, 0, "4163-366"},
      {"more nodes than tasks", 2, 3, 0, -1, 0, "4163-368"},
      {"tasks per node alone", 0, 0, 4, -1, 0, "4163-369"},
      {"too many tasks", 0, 200, 100, -1, 0, "4163-600"},
      {"nodes and tasks per node give the tasks", 0, 2, 4, 0, 8, "#@ node = 2\n#@ tasks_per_node = 4\n"},
      {"tasks alone: one node per task", 8, 0, 0, 0, 8, "#@ node = 8\n#@ total_tasks = 8\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    SetUp();
    describe(EIGHT_TASKS);
    mp_rmpoolname = const_cast<char *>("1");
    // The count itself cannot show whether the user gave one, so this flag does. A row with procs
    // 0 passes a count of 1 but leaves the flag 0, and with 2 nodes of 4 tasks the allocation must
    // replace that 1 by 8.
    procs_set = c.procs != 0;
    mp_nodes = c.nodes != 0 ? c.nodes : PM_UNSET;
    mp_tasks_per_node = c.tpn != 0 ? c.tpn : PM_UNSET;
    std::string err;
    EXPECT_EQ(alloc(c.procs != 0 ? c.procs : 1, &err), c.rc) << err;
    if (c.rc == 0) {
      EXPECT_EQ(mp_procs, c.want_procs);
      EXPECT_NE(jobstr.find(c.text_or_message), std::string::npos) << jobstr;
      EXPECT_EQ(interactive_dk, 1);
      // nodes is indexed by task number, and task 5 is in the second host line of the description.
      EXPECT_STREQ(nodes[5].name, "node2");
      EXPECT_STREQ(nodes[5].addr, "127.0.2.2");
    } else {
      EXPECT_NE(err.find(c.text_or_message), std::string::npos) << err;
    }
    TearDown();
  }
}

// SetUp leaves the launcher without a host list, and this test adds no pool name, so the
// allocation has nothing to build a job from.
TEST_F(DkTest, InteractiveJobWithoutPoolOrJobFileIsRefused) {
  std::string err;
  EXPECT_EQ(alloc(2, &err), -1);
  EXPECT_NE(err.find("4163-808"), std::string::npos) << err;
}

// Job texts for sets of settings.
TEST_F(DkTest, GoldenJobTexts) {
  // Every accepted text starts with these two lines, so the table holds only what follows them.
  const std::string head = "#@ job_type = parallel\n#@ environment = COPY_ALL\n";
  struct Case {
    const char *label;
    int mode;
    const char *pool;
    int flags;
    const char *cnxlib;
    // A value of 1 gives at most a network.mpi line, while 3 gives a network.qmsg line followed by
    // a network.mpi line.
    int msg_api;
    const char *instances, *device;
    // This goes into the counts of both layers. It shows as rcxtblocks only from level 331 on: the
    // row at level 330 also has 8, yet its network line ends with instances=3.
    int rdma_mpi;
    int level;  // 330, 331 or 342
    const char *affinity;
    // Used for both the cores per task and the parallel threads; 0 leaves both unset.
    int core;
    const char *acct;
    std::string want;  // after the head; "" for a refused text
  };
  // A numeric pool name becomes a Pool comparison and any other tested name a quoted Feature. In
  // the user space row no instances are given, but the field's comma stays, so that rcxtblocks=8
  // keeps its position in the line.
  const Case cases[] = {
      {"pool job, IP, shared: no network line", PM_ALLOC_SCHEDULER, "1", 8 | 2, "ip", 1, nullptr, nullptr,
       PM_UNSET, 331, "-1", 0, nullptr,
       "#@ requirements = (Pool == 1)\n#@ node = 2\n#@ total_tasks = 4\n#@ node_usage = shared\n"
       "#@ bulkxfer = NO\n#@ class = c\n#@ queue\n"},
      {"both layers with instances: qmsg then mpi", PM_ALLOC_SCHEDULER, "gpu", 8 | 2, "ip", 3, "2", "eth0",
       PM_UNSET, 331, "-1", 0, "42",
       "#@ requirements = (Feature == \"gpu\")\n#@ node = 2\n#@ total_tasks = 4\n#@ node_usage = shared\n"
       "#@ network.qmsg = eth0,shared,ip,,instances=2\n#@ network.mpi = eth0,shared,ip,,instances=2\n"
       "#@ bulkxfer = NO\n#@ class = c\n#@ account_no = 42\n#@ queue\n"},
      {"user space, host names: sn_all, not shared, context blocks", PM_ALLOC_HANDED_OVER, nullptr, 4 | 1, "us",
       1, nullptr, nullptr, 8, 331, "-1", 0, nullptr,
       "#@ node_usage = not_shared\n#@ network.mpi = sn_all,not_shared,us,,,rcxtblocks=8\n"
       "#@ bulkxfer = NO\n#@ class = c\n#@ queue\n"},
      {"below 3.3.1 instances end the line", PM_ALLOC_HANDED_OVER, nullptr, 8 | 2, "ip", 1, "3", "eth0", 8, 330,
       "-1", 0, nullptr,
       "#@ node_usage = shared\n#@ network.mpi = eth0,shared,ip,,instances=3\n#@ bulkxfer = NO\n#@ class = c\n"
       "#@ queue\n"},
      {"CORE:2 at 3.4.2", PM_ALLOC_HANDED_OVER, nullptr, 8 | 2, "ip", 1, nullptr, nullptr, PM_UNSET, 342,
       "CORE:2", 2, nullptr,
       "#@ node_usage = shared\n#@ bulkxfer = NO\n#@ RSET = RSET_MCM_AFFINITY\n"
       "#@ MCM_AFFINITY_OPTIONS = MCM_MEM_PREF MCM_ZAD_NONE \n#@ task_affinity = core(2)\n"
       "#@ parallel_threads = 2\n#@ class = c\n#@ queue\n"},
      {"a pool name with a double quote is refused", PM_ALLOC_SCHEDULER, "a\" || x", 8 | 2, "ip", 1, nullptr,
       nullptr, PM_UNSET, 331, "-1", 0, nullptr, ""},
      {"an MP_CNXDEVICE with a newline is refused", PM_ALLOC_HANDED_OVER, nullptr, 8 | 2, "ip", 1, nullptr,
       "eth0\n#@ class = other", PM_UNSET, 331, "-1", 0, nullptr, ""},
  };
  // No library is needed here: setup_job_string is called directly, and the level flags come from
  // the row.
  unsetenv("MP_RMLIB");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    pm_options_reset();
    mp_procs = 4;
    // The row's pool name and flags are stored in nodes[0] further down, after this reset.
    pm_reset_procs();
    alloc_mode = c.mode;
    pm_pools_used = c.pool != nullptr;
    mp_rmpoolname = c.mode == PM_ALLOC_SCHEDULER ? const_cast<char *>(c.pool) : nullptr;
    if (c.pool != nullptr) snprintf(nodes[0].pool, sizeof nodes[0].pool, "%s", c.pool);
    nodes[0].flags = c.flags;
    mp_nodes = 2;
    mp_cnxlib = const_cast<char *>(c.cnxlib);
    mp_msg_api = c.msg_api;
    mp_instances = const_cast<char *>(c.instances);
    // Whether an option was given is kept apart from its value, so the flag has to be set along
    // with the pointer. The same holds for cnxdevice_set.
    instances_set = c.instances != nullptr;
    mp_cnxdevice = const_cast<char *>(c.device);
    cnxdevice_set = c.device != nullptr;
    mp_rdma_count_mpi = c.rdma_mpi;
    mp_rdma_count_qmsg = c.rdma_mpi;
    // The flags are cumulative: level 330 sets neither, 331 only the first, 342 both.
    dk_331 = c.level >= 331;
    dk_342 = c.level >= 342;
    mp_task_affinity = const_cast<char *>(c.affinity);
    mp_task_core = c.core != 0 ? c.core : PM_UNSET;
    mp_parallel_threads = c.core != 0 ? c.core : PM_UNSET;
    dk_class = const_cast<char *>("c");
    account = const_cast<char *>(c.acct);
    StderrCapture cap;
    int rc = setup_job_string();
    std::string err = cap.finish();
    // In the job text a double quote would end the quoted Feature name and let the rest change the
    // requirement, and a newline would start a further line such as another class. Both must be
    // refused and not copied.
    if (c.want.empty()) {
      EXPECT_EQ(rc, -1);
      EXPECT_NE(err.find("newline or a double quote"), std::string::npos) << err;
    } else {
      EXPECT_EQ(rc, 0) << err;
      // The whole text is compared, so the order of the lines counts, and so does the blank at the
      // end of the MCM_AFFINITY_OPTIONS line.
      EXPECT_EQ(jobstr, head + c.want);
    }
  }
  dk_class = account = nullptr;
}

TEST(DkVersion, LevelFlags) {
  struct {
    const char *text;
    bool ok;
    int f331, f342, f343;
  } cases[] = {
      {"3.3.0", true, 0, 0, 0}, {"3.3.1", true, 1, 0, 0}, {"3.4.2", true, 1, 1, 0}, {"3.4.3", true, 1, 1, 1},
      {"4.0.0", true, 1, 1, 1}, {"3.2.9", true, 0, 0, 0}, {"3.4", false, 0, 0, 0},  {"340", false, 0, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // The row 3.2.9 follows 4.0.0; without this, flags left at 1 could be taken for its result.
    dk_331 = dk_342 = dk_343 = 0;
    EXPECT_EQ(pm_dk_parse_version(c.text), c.ok);
    // The flags are not checked after a refusal, so the zeros in those rows say nothing about
    // them.
    if (!c.ok) continue;
    EXPECT_EQ(dk_331, c.f331);
    EXPECT_EQ(dk_342, c.f342);
    EXPECT_EQ(dk_343, c.f343);
  }
}

// A library named by MP_RMLIB answers "340", unless MP_S_RMLIB_VER makes
// the launcher take that without asking; dk_fetch must answer -2.
TEST_F(DkTest, RmlibLevelAndFetch) {
  struct {
    const char *label, *description;
    bool rmlib_ver;
    int rc;
  } cases[] = {
      {"340", "version 340\n", false, 0},
      {"a dotted version", "version 3.4.0\n", false, -1},
      {"no version text", "version none\n", false, -1},
      {"a dotted version under MP_S_RMLIB_VER", "version 3.4.0\n", true, 0},
      {"dk_fetch not -2", "result dk_fetch 0\n", false, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    // Each row gets a new file because the library would not read a changed one again.
    describe(c.description);
    if (c.rmlib_ver) setenv("MP_S_RMLIB_VER", "1", 1);
    StderrCapture cap;
    int rc = pm_dk_load();
    // The version is asked for only once the load has succeeded. Either step may give the -1 a row
    // expects, since both results end up in rc.
    if (rc == 0) rc = pm_dk_version(true);
    std::string err = cap.finish();
    unsetenv("MP_S_RMLIB_VER");
    EXPECT_EQ(rc, c.rc) << err;
    if (c.rc == 0) {
      EXPECT_EQ(dk_331, 1);
    } else {
      EXPECT_NE(err.find("4163-413"), std::string::npos) << err;
    }
  }
}

// The walk: the task count the scheduler granted, and task numbers that
// cannot index the task table.
TEST_F(DkTest, AllocationWalk) {
  // The four tasks asked for must get the numbers 0 to 3, each once. In the row with a number
  // twice there are four entries, but 1 fills two of them and 3 is absent. The procs column is
  // compared only in the accepted row.
  struct {
    const char *label, *description;
    int rc, procs;
    const char *message;
  } cases[] = {
      {"3 of 4 tasks granted", "host node1 127.0.2.1 0,1\nhost node2 127.0.2.2 2\n", 0, 3, "4163-408"},
      {"a task number beyond the tasks", "host node1 127.0.2.1 0,1\nhost node2 127.0.2.2 7,3\n", -1, 4, "4163-370"},
      {"a task number twice", "host node1 127.0.2.1 0,1\nhost node2 127.0.2.2 1,2\n", -1, 4, "4163-370"},
      {"a negative task number", "host node1 127.0.2.1 0,-1\nhost node2 127.0.2.2 2,3\n", -1, 4, "4163-370"},
      {"mixed address families", "host node1 127.0.2.1 0,1\nhost node2 ::1 2,3\n", -1, 4, "4163-026"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    SetUp();
    describe(c.description);
    mp_rmpoolname = const_cast<char *>("1");
    procs_set = 1;
    std::string err;
    EXPECT_EQ(alloc(4, &err), c.rc) << err;
    // This is checked for the accepted row too: getting 3 of 4 tasks is no failure, but it must be
    // reported.
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    if (c.rc == 0) {
      EXPECT_EQ(mp_procs, c.procs);
      // The reduced count must also reach the environment, where MP_PROCS is read, and not just
      // the global.
      EXPECT_STREQ(getenv("MP_PROCS"), "3");
      EXPECT_STREQ(nodes[2].name, "node2");
    }
    TearDown();
  }
}

// States 13 with MP_RETRY 0: no further pass, message 366 with the reason;
// dk_close answering -6 for a job that ran gives 366 too.
TEST_F(DkTest, StepThatNeverRunsAndItsRelease) {
  describe(std::string(EIGHT_TASKS) + "state 13\nreason the pool is busy\n");
  mp_rmpoolname = const_cast<char *>("1");
  procs_set = 1;
  mp_retry = 0;
  // The count is not zero, so that it is mp_retry alone that rules out a further pass.
  mp_retrycount = 5;
  std::string err;
  EXPECT_EQ(alloc(8, &err), -1);
  EXPECT_NE(err.find("4163-365  The job step did not run under " + fake_library() + ": the pool is busy"),
            std::string::npos)
      << err;
  EXPECT_EQ(dk_job_not_run, 1);

  // SetUp is not run again, so the pool and task settings stay, and the two flags from the failed
  // allocation are cleared by hand. The new description has no state line, which lets this job
  // start and puts the failure into its release.
  describe(std::string(EIGHT_TASKS) + "result dk_close -6\nreason preempted\n");
  dk_job_not_run = 0;
  interactive_dk = 0;
  ASSERT_EQ(alloc(8, &err), 0) << err;
  StderrCapture cap;
  pm_dk_release();
  err = cap.finish();
  EXPECT_NE(err.find("4163-365  The job step did not run under " + fake_library() + ": preempted"), std::string::npos)
      << err;
}

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison.
std::string read_file(const std::string &path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Under checkpointing the job is stored for a restart and the restart data
// are written: each in a new private file, never through what is there.
TEST_F(DkTest, CheckpointedJobFilesAreNewAndPrivate) {
  describe(std::string(EIGHT_TASKS) + "ckpt 77 10.0.0.1 255.0.0.0 net0 /ck\n");
  ckpt_ev_set = 1;
  mp_msg_api = PM_MSG_API_MPI;
  // These three paths are in the test's own directory and go away with it. The stored job file is
  // in /tmp under a name made from the process number, so the test has to remove it itself.
  snprintf(jobrun_datfile, sizeof jobrun_datfile, "%s/rstdat", dir.c_str());
  snprintf(jobrun_hfile, sizeof jobrun_hfile, "%s/hosts", dir.c_str());
  snprintf(jobrun_jcffile, sizeof jobrun_jcffile, "%s/jcf", dir.c_str());
  mp_rmpoolname = const_cast<char *>("1");
  procs_set = 1;
  std::string stored = "/tmp/.jobrun." + std::to_string(getpid()) + ".dkjobfile";
  // An earlier process with the same number may have left this name behind, and the allocation
  // refuses a name that already exists.
  unlink(stored.c_str());
  std::string err;
  ASSERT_EQ(alloc(8, &err), 0) << err;
  EXPECT_EQ(std::string(getenv("MP_I_DKJOBFILE")), stored);
  struct stat st;
  // lstat looks at the name itself, so a link could not pass for its target. The mask 0777 drops
  // the file type bits and leaves the permissions.
  ASSERT_EQ(lstat(stored.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(stored), "fake job\n");
  // It has to go before the second half, where symlink would fail on an existing name.
  unlink(stored.c_str());
  EXPECT_EQ(read_file(jobrun_datfile), "procs=8\nkey=" + std::to_string(getpid()) +
                                           "\nrevive_jobid=77\ndockh=1\ndkfile=0\npool=1\nmpi_instances=1\n"
                                           "qmsg_instances=0\nmpi_mode=1\n");
  // One line per task in task order, so each host is repeated four times.
  EXPECT_EQ(read_file(jobrun_hfile), "node1\nnode1\nnode1\nnode1\nnode2\nnode2\nnode2\nnode2\n");
  EXPECT_EQ(read_file(jobrun_jcffile), jobstr);
  EXPECT_NE(jobstr.find("#@ hivefold_job = yes\n#@ checkpoint = yes\n#@ ckpt_subdir = "), std::string::npos);
  ASSERT_EQ(lstat(jobrun_datfile, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link at the stored job's name is not followed.
  SetUp();
  describe(EIGHT_TASKS);
  ckpt_ev_set = 1;
  mp_rmpoolname = const_cast<char *>("1");
  procs_set = 1;
  // Nothing exists at this path. Opening the link for creation would make the file appear, which
  // is what the access check below looks for.
  std::string target = dir + "/target";
  ASSERT_EQ(symlink(target.c_str(), stored.c_str()), 0);
  EXPECT_EQ(alloc(8, &err), -1);
  EXPECT_NE(err.find("4163-847"), std::string::npos) << err;
  EXPECT_NE(access(target.c_str(), F_OK), 0);
  unlink(stored.c_str());
  ckpt_ev_set = 0;
}

}  // namespace
