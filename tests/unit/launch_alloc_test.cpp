// Node allocation from a host list: the reader's rules, the allocation
// modes, name resolution, the saved host list, the restart data and the job
// key.  Host names are the loopback names of /etc/hosts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pm_alloc.h"
#include "pm_common.h"
#include "pm_common_options.h"
#include "pm_contact_setup_tree.h"
#include "pm_jobrun.h"
#include "pm_tables.h"
#include "test_support.h"

namespace {

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// True when name resolves to an IPv6 address that has a name of its own.
bool have_ipv6_name(const char *name) {
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  addrinfo *res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0) return false;
  char host[NI_MAXHOST];
  // NI_NAMEREQD makes the call fail for an address without a name; otherwise it would return the
  // address as text and count as success. Only the first address found is tried.
  bool ok = getnameinfo(res->ai_addr, res->ai_addrlen, host, sizeof host, nullptr, 0, NI_NAMEREQD) == 0;
  freeaddrinfo(res);
  return ok;
}

// The allocator takes its options from globals and leaves its results in others, such as nodes and
// alloc_mode. SetUp therefore resets the options before each test, and a test sets what it needs
// before it calls alloc_from() or alloc().
class AllocTest : public ::testing::Test {
 protected:
  std::string dir;

  void SetUp() override {
    open_test_catalog();
    pm_options_reset();
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/alloc_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    load_wtab = 0;
    ckpt_ev_set = 0;
    interactive_dk = 0;
    // A scheduler library that is not there, whatever this machine holds.
    setenv("MP_RMLIB", "/nonexistent/libdkapi.so", 1);
  }
  void TearDown() override {
    unsetenv("MP_RMLIB");
    // A test may have made dir the working directory, so the process leaves it before it is
    // removed.
    if (chdir("/tmp") != 0) ADD_FAILURE();
    std::filesystem::remove_all(dir);
  }

  // The temporary stream is closed at the end of its statement, so the file is complete when the
  // path is returned. Inside the fixture this name hides the system call write().
  std::string write(const std::string &name, const std::string &text) {
    std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  // Runs pm_alloc for n tasks on host list text; returns its result and the
  // messages it printed in *err.
  int alloc_from(const std::string &text, int n, std::string *err) {
    // mp_hostfile keeps pointing into this string after the return, so it has to be static. The
    // next call changes it and sets the pointer again.
    static std::string path;
    path = write("host.list", text);
    mp_hostfile = const_cast<char *>(path.c_str());
    return alloc(n, err);
  }
  int alloc(int n, std::string *err) {
    // Uses whatever mp_hostfile holds, so a test can set that itself and call this directly. The
    // capture covers pm_alloc alone, so *err holds nothing from the steps before it.
    mp_procs = n;
    pm_reset_procs();
    testing::internal::CaptureStderr();
    int rc = pm_alloc(&mp_procs);
    *err = testing::internal::GetCapturedStderr();
    return rc;
  }
};

// The host list reader's rules, each line set against the tasks it fills.
struct HostListCase {
  const char *label;
  const char *text;
  int tasks;
  int rc;               // of pm_alloc
  const char *message;  // an id that must be printed, or ""
  // One name for each task, in task order; left empty where the allocation fails, since names are
  // then not compared.
  std::vector<std::string> names;
};

TEST_F(AllocTest, HostListTable) {
  // 64 characters, one more than allowed. The table keeps only a pointer to the text, so the
  // string must live as long as the table is used.
  static const std::string long_name = std::string(64, 'a') + "\n";
  const HostListCase cases[] = {
      {"comments, blanks and extra words",
       "! a comment\n\n   \n* another\n   localhost extra words here\n\t127.0.0.1\tmore\n", 2, 0, "",
       {"localhost", "localhost"}},
      {"more lines than tasks: the rest is never read", "localhost\n127.0.0.1\nno-such-host.invalid\n", 2, 0,
       "", {"localhost", "localhost"}},
      {"fewer lines than tasks", "localhost\n! x\nlocalhost\n", 3, -1, "4163-125", {}},
      {"an unknown host", "localhost\nno-such-host.invalid\n", 2, -1, "4163-026", {}},
      {"a host name longer than 63 characters", long_name.c_str(), 1, -1, "4163-026", {}},
      {"a pool after a host line", "localhost\n@batchpool\n", 2, -1, "4163-607", {}},
      {"a pool entry needs the scheduler (no library here)", "! c\n@batchpool\n", 2, -1, "4163-149", {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    std::string err;
    int rc = alloc_from(c.text, c.tasks, &err);
    EXPECT_EQ(rc, c.rc) << err;
    if (*c.message) {
      EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    // After a failure only the return value and the message are checked, not the node table.
    if (rc != 0) continue;
    ASSERT_EQ(alloc_mode, PM_ALLOC_HOSTLIST);
    for (int t = 0; t < c.tasks; t++) {
      EXPECT_EQ(nodes[t].name, c.names[t]);
      EXPECT_STREQ(nodes[t].addr, "127.0.0.1");
      EXPECT_EQ(nodes[t].flags, NODE_SHARED_ADAPTER | NODE_MULTIPLE_CPU);
      EXPECT_EQ(nodes[t].daemon, 0);
    }
    EXPECT_EQ(isFamily, AF_INET);
  }
}

TEST_F(AllocTest, FewerLinesNamesCountFileAndTasks) {
  std::string err;
  EXPECT_EQ(alloc_from("localhost\nlocalhost\n", 3, &err), -1);
  // The message must give the hosts found, the path of the file and the tasks asked for, here 2
  // and 3.
  EXPECT_NE(err.find("4163-125  Only 2 host names were read from the host list file " + dir +
                     "/host.list, but 3 tasks"),
            std::string::npos)
      << err;
}

TEST_F(AllocTest, PoolLineGivesEveryTaskThePoolAndFlags) {
  struct {
    // With 0 for both settings a task gets a dedicated adapter and a CPU of its own. The last row
    // sets only the adapter, which shows that the two flags are chosen independently.
    int adapter_use, cpu_use, flags;
  } uses[] = {{0, 0, NODE_DEDICATED_ADAPTER | NODE_UNIQUE_CPU},
              {PM_ADAPTER_SHARED, PM_CPU_MULTIPLE, NODE_SHARED_ADAPTER | NODE_MULTIPLE_CPU},
              {PM_ADAPTER_SHARED, 0, NODE_SHARED_ADAPTER | NODE_UNIQUE_CPU}};
  for (const auto &u : uses) {
    mp_adapter_use = u.adapter_use;
    mp_cpu_use = u.cpu_use;
    mp_procs = 3;
    pm_reset_procs();
    FILE *fp = fopen(write("pool.list", "  @batchpool more\nlocalhost\n").c_str(), "r");
    ASSERT_NE(fp, nullptr);
    // The reader is called directly because pm_alloc would go on to the scheduler library, which
    // is not there. A single pool line serves all three tasks; the "@", the blanks before it and
    // the word after the pool are not part of the name.
    EXPECT_EQ(pm_read_hostfile(fp, 3), 3);
    fclose(fp);
    for (int t = 0; t < 3; t++) {
      EXPECT_STREQ(nodes[t].pool, "batchpool");
      // The host name stays empty: a pool line says where to look for nodes, not which ones to
      // use.
      EXPECT_STREQ(nodes[t].name, "");
      EXPECT_EQ(nodes[t].flags, u.flags);
    }
    EXPECT_EQ(pm_pools_used, 1);
  }
}

TEST_F(AllocTest, PoolWithDkfileOrResdNoFails) {
  std::string err;
  mp_dkfile = const_cast<char *>("job.cmd");
  EXPECT_EQ(alloc_from("@batchpool\n", 2, &err), -1);
  EXPECT_NE(err.find("4163-395"), std::string::npos) << err;

  // The reset between the two halves makes the second failure come from mp_resd alone.
  pm_options_reset();
  mp_resd = 0;
  EXPECT_EQ(alloc_from("@batchpool\n", 2, &err), -1);
  EXPECT_NE(err.find("4163-678"), std::string::npos) << err;
  EXPECT_NE(err.find("4163-121"), std::string::npos) << err;
}

// Which way the nodes are found, by host list and MP_RESD.
TEST_F(AllocTest, AllocationModes) {
  // Every row fails, as no scheduler library is there, so the way that was chosen is read from
  // alloc_mode. For example, a host list with MP_RESD yes gets as far as PM_ALLOC_HANDED_OVER and
  // then fails with 4163-149, while PM_ALLOC_NONE means the request was refused before a way was
  // chosen.
  struct {
    const char *label;
    const char *hostfile;  // "" for a missing default file
    int resd;
    const char *cnxlib;
    int mode;
    const char *message;
  } cases[] = {
      {"missing ./host.list is no file", "./host.list", -1, "ip", PM_ALLOC_SCHEDULER, "4163-808"},
      {"NULL is no file", "NULL", -1, "ip", PM_ALLOC_SCHEDULER, "4163-808"},
      {"no file and MP_RESD no", "NULL", 0, "ip", PM_ALLOC_NONE, "4163-121"},
      {"a missing named file", "missing.list", -1, "ip", PM_ALLOC_NONE, "4163-601"},
      {"host list with MP_RESD yes", "FILE", 1, "ip", PM_ALLOC_HANDED_OVER, "4163-149"},
      {"host list, user space", "FILE", -1, "us", PM_ALLOC_HANDED_OVER, "4163-149"},
      {"an invalid MP_RESD", "FILE", 7, "ip", PM_ALLOC_NONE, ""},
  };
  std::string list = write("h.list", "localhost\n");
  ASSERT_EQ(chdir(dir.c_str()), 0);  // no ./host.list here
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    pm_options_reset();
    // Cleared for each row, or a row that sets no mode would show the one left by the row before.
    alloc_mode = PM_ALLOC_NONE;
    mp_resd = c.resd;
    mp_cnxlib = const_cast<char *>(c.cnxlib);
    // "FILE" stands for the real list, whose path is known only at run time.
    mp_hostfile = const_cast<char *>(strcmp(c.hostfile, "FILE") == 0 ? list.c_str() : c.hostfile);
    std::string err;
    EXPECT_EQ(alloc(1, &err), -1);
    EXPECT_EQ(alloc_mode, c.mode);
    if (*c.message) {
      EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    // Only a file the user named may be reported as missing; a missing default file just means
    // that there is no host list.
    if (strcmp(c.message, "4163-601") != 0) {
      EXPECT_EQ(err.find("4163-601"), std::string::npos) << err;
    }
  }
}

TEST_F(AllocTest, HandedOverKeepsNamesUnresolved) {
  alloc_mode = PM_ALLOC_HANDED_OVER;
  pm_node e{};
  // In this mode the name is stored without a lookup: the result is 0, the address stays empty,
  // and the host need not exist.
  EXPECT_EQ(pm_get_in_addr_4("some-node", &e), 0);
  EXPECT_STREQ(e.name, "some-node");
  EXPECT_STREQ(e.addr, "");
}

TEST_F(AllocTest, ResolverResults) {
  alloc_mode = PM_ALLOC_HOSTLIST;
  pm_node e{};
  // The result is 1 for a host that was resolved, -2 for an unknown name and -1 for an address
  // that has no name. An address is looked up back, so the entry gets the name localhost.
  EXPECT_EQ(pm_get_in_addr_4("127.0.0.1", &e), 1);
  EXPECT_STREQ(e.name, "localhost");
  EXPECT_STREQ(e.addr, "127.0.0.1");
  testing::internal::CaptureStderr();
  int name_rc = pm_get_in_addr_4("no-such-host.invalid", &e);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(name_rc, -2);
  EXPECT_NE(err.find("4163-018  Host name lookup failed: IPv4...(have_hp=-2)...no-such-host.invalid."),
            std::string::npos)
      << err;
  in_addr a;
  inet_pton(AF_INET, "127.0.2.250", &a);
  // Some machines do have a name for this address, so the -1 case is tested only where the lookup
  // finds none.
  if (gethostbyaddr(&a, sizeof a, AF_INET) == nullptr) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(pm_get_in_addr_4("127.0.2.250", &e), -1);
    testing::internal::GetCapturedStderr();
  }
}

TEST_F(AllocTest, DefaultAdaptersByMessageApi) {
  struct {
    // API 1 uses mpi alone, 2 and 4 use qmsg alone, 3 uses both and 0 neither. An unused side must
    // have no instances, mode 0 and a null adapter pointer.
    int api, mpi, qmsg;
  } cases[] = {{1, 1, 0}, {2, 0, 1}, {3, 1, 1}, {4, 0, 1}, {0, 0, 0}};
  for (int wtab = 0; wtab < 2; wtab++) {
    for (const auto &c : cases) {
      SCOPED_TRACE(c.api);
      pm_options_reset();
      // Set after the reset, so that the reset cannot undo it.
      load_wtab = wtab;
      mp_msg_api = c.api;
      std::string err;
      ASSERT_EQ(alloc_from("localhost\n", 1, &err), 0) << err;
      const pm_node &n = nodes[0];
      EXPECT_EQ(n.mpi_instances, c.mpi);
      EXPECT_EQ(n.qmsg_instances, c.qmsg);
      // The mode depends on load_wtab alone, 3 with it and 1 without, and is the same for both
      // sides.
      int mode = wtab ? 3 : 1;
      EXPECT_EQ(n.mpi_mode, c.mpi ? mode : 0);
      EXPECT_EQ(n.qmsg_mode, c.qmsg ? mode : 0);
      for (const adapter *a : {n.mpi_adapters, n.qmsg_adapters}) {
        if (!a) continue;
        EXPECT_STREQ(a->mode, "ip");
        EXPECT_STREQ(a->addr, "127.0.0.1");
        EXPECT_STREQ(a->device, "none");
        EXPECT_EQ(a->window, 0);
        EXPECT_EQ(a->tag, 0);
      }
      EXPECT_EQ(n.mpi_adapters != nullptr, c.mpi == 1);
      EXPECT_EQ(n.qmsg_adapters != nullptr, c.qmsg == 1);
    }
  }
}

TEST_F(AllocTest, NotApplicableSettingsWarn) {
  cnxdevice_set = 1;
  instances_set = 1;
  std::string err;
  // These settings draw warnings, but the allocation still succeeds.
  ASSERT_EQ(alloc_from("localhost\n", 1, &err), 0);
  EXPECT_NE(err.find("ATTENTION: 4163-378"), std::string::npos) << err;
  EXPECT_NE(err.find("ATTENTION: 4163-386"), std::string::npos) << err;
}

TEST_F(AllocTest, TooManyTasks) {
  std::string err;
  mp_hostfile = nullptr;
  mp_procs = PM_MAX_TASKS + 1;
  testing::internal::CaptureStderr();
  // Called directly rather than through alloc(), so pm_reset_procs is not run with a count above
  // the limit.
  EXPECT_EQ(pm_alloc(&mp_procs), -1);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("4163-600  16385 tasks were requested, but at most 16384"), std::string::npos) << err;
}

TEST_F(AllocTest, SavedHostListReadsBackToTheSameAllocation) {
  std::string saved = dir + "/saved.list";
  mp_savehostfile = const_cast<char *>(saved.c_str());
  // API 3 uses both mpi and qmsg, so each task gets two address lines in the saved file.
  mp_msg_api = 3;
  std::string err;
  ASSERT_EQ(alloc_from("localhost\n127.0.0.1\n", 2, &err), 0) << err;
  std::string text = read_file(saved);
  // The file must itself be a valid host list: the address lines start with "!" and are read as
  // comments, and the words after the host name are ignored.
  EXPECT_EQ(text, "! " + saved +
                      ": allocation file 2 tasks\n"
                      "  localhost  shared  multiple \n"
                      "! external_IP 127.0.0.1  GVL_IP 127.0.0.1\n"
                      "! external_IP 127.0.0.1  QMSG_IP 127.0.0.1\n"
                      "  localhost  shared  multiple \n"
                      "! external_IP 127.0.0.1  GVL_IP 127.0.0.1\n"
                      "! external_IP 127.0.0.1  QMSG_IP 127.0.0.1\n");
  // Copied because the second allocation fills nodes again.
  std::vector<pm_node> first(nodes, nodes + 2);
  // Without this the second run would write to the very file it reads from.
  mp_savehostfile = nullptr;
  mp_hostfile = const_cast<char *>(saved.c_str());
  ASSERT_EQ(alloc(2, &err), 0) << err;
  for (int t = 0; t < 2; t++) {
    EXPECT_STREQ(nodes[t].name, first[t].name);
    EXPECT_STREQ(nodes[t].addr, first[t].addr);
    EXPECT_EQ(nodes[t].flags, first[t].flags);
  }
}

TEST_F(AllocTest, SaveHostListFailsCleanly) {
  mp_procs = 1;
  pm_reset_procs();
  // A null or empty name means that no file is wanted, which counts as success. A file that cannot
  // be created gives 1 and a message.
  EXPECT_EQ(pm_save_hostfile(nullptr, 1), 0);
  EXPECT_EQ(pm_save_hostfile("", 1), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(pm_save_hostfile((dir + "/no/such/dir/x").c_str(), 1), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("4163-609"), std::string::npos);
}

// The saved host list is written at the name itself, never through a link
// planted there, and is readable by all (0644 before the umask).
TEST_F(AllocTest, SaveHostListNotThroughALink) {
  mp_procs = 1;
  pm_reset_procs();
  std::string victim = write("victim", "keep");
  std::string path = dir + "/saved";
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
  testing::internal::CaptureStderr();
  // The link leads to an existing file that could be written, so only a check on the link itself
  // makes this fail. The text "keep" shows that nothing went through it.
  EXPECT_EQ(pm_save_hostfile(path.c_str(), 1), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("4163-609"), std::string::npos);
  EXPECT_EQ(read_file(victim), "keep");

  unlink(path.c_str());
  // The umask is fixed so that the expected 0644 does not depend on the shell that runs the test,
  // and is put back for the tests that follow.
  mode_t old = umask(022);
  EXPECT_EQ(pm_save_hostfile(path.c_str(), 1), 0);
  umask(old);
  struct stat st;
  // lstat looks at the name itself; stat would follow a link and report the file behind it.
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(AllocTest, RestartDataUnderCheckpointing) {
  ckpt_ev_set = 1;
  mp_msg_api = 1;
  mp_physnet = const_cast<char *>("net0");
  snprintf(jobrun_datfile, sizeof jobrun_datfile, "%s/.jobrun.1.rstdat", dir.c_str());
  snprintf(jobrun_hfile, sizeof jobrun_hfile, "%s/.jobrun.1.hosts", dir.c_str());
  std::string err;
  ASSERT_EQ(alloc_from("localhost\n127.0.0.1\n", 2, &err), 0) << err;
  // The key is the process id here. API 1 uses mpi alone, so qmsg has 0 instances and only
  // mpi_mode is listed.
  EXPECT_EQ(read_file(jobrun_datfile), "procs=2\nkey=" + std::to_string(getpid()) +
                                           "\ndockh=0\nphysnet=net0\nmpi_instances=1\nqmsg_instances=0\n"
                                           "mpi_mode=1\n");
  EXPECT_EQ(read_file(jobrun_hfile), "localhost\nlocalhost\n");
  struct stat st;
  ASSERT_EQ(stat(jobrun_datfile, &st), 0);
  // Only the owner may read the restart data, unlike the saved host list with its 0644.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The names are predictable: an existing file or a planted link is never
  // written through.
  std::string victim = write("victim", "keep");
  // The first run left both files behind. symlink() fails on a name that exists, and with the
  // hosts file gone too, the data file alone can cause the failure.
  unlink(jobrun_datfile);
  ASSERT_EQ(symlink(victim.c_str(), jobrun_datfile), 0);
  unlink(jobrun_hfile);
  EXPECT_EQ(alloc_from("localhost\n", 1, &err), -1);
  EXPECT_NE(err.find("4163-836  The file " + std::string(jobrun_datfile)), std::string::npos) << err;
  EXPECT_EQ(read_file(victim), "keep");
}

TEST_F(AllocTest, JobKey) {
  mp_procs = 1;
  pm_reset_procs();
  int key = pm_create_jobid();
  EXPECT_GT(key, 0);
  // The 5 leaves room for seconds that pass between making the key and this check. The sum is
  // formed in 64 bits because time plus process id may not fit an int.
  EXPECT_LE(static_cast<int64_t>(key), static_cast<int64_t>(time(nullptr)) + getpid() + 5);
  load_wtab = 1;
  nodes[0].mpi_instances = 1;
  nodes[0].mpi_mode = 3;
  key = pm_create_jobid();
  // With load_wtab set and mpi in use the key has to fit 16 bits, so it lies between 0 and 65535,
  // and 0 is allowed.
  EXPECT_GE(key, 0);
  EXPECT_LT(key, 65536);
}

// From the host list to the daemons' TASKS texts: tasks on the same host
// share a daemon.
TEST_F(AllocTest, HostListToDaemonTable) {
  std::string err;
  ASSERT_EQ(alloc_from("localhost\n127.0.0.1\n", 2, &err), 0) << err;
  pm_free_master_info();
  ASSERT_EQ(pm_setup_master_info(nodes), 0);
  ASSERT_EQ(num_masters, 1);
  // After "!" come the number of tasks and then their numbers: 2:0:1 is two tasks, 0 and 1.
  EXPECT_STREQ(bptr[0], "TASKS 1!2:0:1");
  if (!gethostbyname("node1") || !gethostbyname("node2")) GTEST_SKIP() << "no test node names in /etc/hosts";
  ASSERT_EQ(alloc_from("node1\nnode2\nnode1\n", 3, &err), 0) << err;
  pm_free_master_info();
  ASSERT_EQ(pm_setup_master_info(nodes), 0);
  ASSERT_EQ(num_masters, 2);
  // node1 is on the first and third lines, so its daemon gets tasks 0 and 2, and node2 gets task 1
  // alone. Daemons are numbered in the order their hosts first appear.
  EXPECT_STREQ(bptr[0], "TASKS 1!2:0:2");
  EXPECT_STREQ(bptr[1], "TASKS 1!1:1");
  pm_free_master_info();
}

TEST_F(AllocTest, MixedAddressFamilies) {
  if (!have_ipv6_name("ip6-localhost")) GTEST_SKIP() << "no IPv6 loopback name in /etc/hosts";
  std::string err;
  ASSERT_EQ(alloc_from("localhost\nip6-localhost\n", 2, &err), 0) << err;
  // The message is printed although the allocation succeeds, so here it is not a sign of failure.
  EXPECT_NE(err.find("4163-026"), std::string::npos) << err;
  // One IPv6 host is enough to make the whole job AF_INET6, while the first node keeps its IPv4
  // address.
  EXPECT_EQ(isFamily, AF_INET6);
  EXPECT_STREQ(nodes[0].addr, "127.0.0.1");
  EXPECT_STREQ(nodes[1].addr, "::1");
  // The mixed addresses are refused when the daemon table is built.
  testing::internal::CaptureStderr();
  EXPECT_EQ(pm_build_master_tbl(nodes, 2), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("4163-644"), std::string::npos);
}

TEST_F(AllocTest, Ipv6HostList) {
  std::string err;
  int rc = alloc_from("::1\n", 1, &err);
  // What is expected depends on the machine: without a name for ::1 the allocation must fail, with
  // one it must succeed.
  if (!have_ipv6_name("::1")) {  // an address without a name is refused
    EXPECT_EQ(rc, -1);
    EXPECT_NE(err.find("IPv6...(rc=-3)...::1."), std::string::npos) << err;
    return;
  }
  ASSERT_EQ(rc, 0) << err;
  EXPECT_EQ(isFamily, AF_INET6);
  EXPECT_STREQ(nodes[0].addr, "::1");
  // The name comes from the machine's own host table, so the test asks only that there is one.
  EXPECT_STRNE(nodes[0].name, "");
}

}  // namespace
