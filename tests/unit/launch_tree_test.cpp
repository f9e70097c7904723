// The daemon table and the fan-out tree: grouping of tasks by host, the
// choice of levels, the tree's shape and numbering, the TASKS texts, and the
// I/O node file read against the master table.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pm_alloc.h"
#include "pm_common.h"
#include "pm_common_options.h"
#include "pm_contact.h"
#include "pm_contact_setup_tree.h"
#include "pm_ionode_file.h"
#include "pm_tables.h"
#include "test_support.h"

namespace {

// Fixture for tests that work on global state: hosts() fills nodes and mp_procs, setup() builds
// master_info, the tree and the texts in bptr from them, and the checks read those globals
// directly. The tables outlive a test, so SetUp() clears them, and a test that builds them more
// than once calls pm_free_master_info() in between.
class TreeTest : public ::testing::Test {
 protected:
  std::string err;

  // An earlier test in the same process may have changed what is reset here; the IPv6 tests, for
  // one, leave isFamily at AF_INET6. load_wtab is not set here by name, so the test that changes
  // it puts it back itself.
  void SetUp() override {
    open_test_catalog();
    pm_options_reset();
    pm_free_master_info();
    unsetenv("MP_I_HOPS");
    unsetenv("MP_RMLIB");
    alloc_mode = PM_ALLOC_HOSTLIST;
    interactive_dk = 0;
    isFamily = AF_INET;
    // SetupReadsTheIoNodeFile leaves a list behind. The pointer has to be cleared after the free,
    // or the next SetUp() would free the same block again.
    free(io_task_list);
    io_task_list = nullptr;
  }
  void TearDown() override {
    unsetenv("MP_I_HOPS");
    unsetenv("MP_RMLIB");
  }

  // One task per address text, each with one IP adapter instance.
  void hosts(const std::vector<std::string> &addrs) {
    mp_procs = static_cast<int>(addrs.size());
    pm_reset_procs();
    for (int t = 0; t < mp_procs; t++) {
      pm_node &n = nodes[t];
      snprintf(n.addr, sizeof n.addr, "%s", addrs[t].c_str());
      // With the "h" in front the name is no valid address text, so code that parsed the name in
      // place of addr would fail here.
      snprintf(n.name, sizeof n.name, "h%s", addrs[t].c_str());
      n.mpi_instances = 1;
      n.mpi_mode = 1;
      // One zeroed adapter, to match the mpi_instances of 1 set above; the two have to change
      // together.
      n.mpi_adapters = static_cast<adapter *>(calloc(1, sizeof(adapter)));
      snprintf(n.mpi_adapters->mode, sizeof n.mpi_adapters->mode, "ip");
      snprintf(n.mpi_adapters->addr, sizeof n.mpi_adapters->addr, "%s", n.addr);
      snprintf(n.mpi_adapters->device, sizeof n.mpi_adapters->device, "none");
    }
  }
  // n distinct IPv4 hosts 10.0.x.y, one task each.
  void distinct_hosts(int n) {
    std::vector<std::string> a;
    for (int i = 0; i < n; i++) a.push_back("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
    hosts(a);
  }
  int setup() {
    // The capture ends before the return, so err holds the messages of the latest call only and a
    // caller can print it when a check fails. It must not run inside another capture, since gtest
    // allows one at a time.
    testing::internal::CaptureStderr();
    int rc = pm_setup_master_info(nodes);
    err = testing::internal::GetCapturedStderr();
    return rc;
  }
  std::vector<std::string> texts() const {
    int n = pm_first_level_count();
    // Copies the texts out of bptr, which has one entry for each first-level daemon, so they can
    // be compared as a whole vector.
    return std::vector<std::string>(bptr, bptr + n);
  }
  static std::string env(int task, const std::string &addr) {
    return std::to_string(task) + ":1 MP_CHILD_INET_ADDR=@1;" + addr + ",ip ";
  }
};

TEST_F(TreeTest, TasksGroupedByHostIntoDaemons) {
  struct {
    const char *label;
    std::vector<std::string> addrs;
    std::vector<std::string> texts;
    std::vector<int> daemon_of_task;
  } cases[] = {
      {"two hosts, the first twice", {"127.0.2.1", "127.0.2.2", "127.0.2.1"}, {"TASKS 1!2:0:2", "TASKS 1!1:1"},
       {0, 1, 0}},
      {"the first address byte is least significant", {"9.0.0.3", "10.0.0.2"}, {"TASKS 1!1:1", "TASKS 1!1:0"},
       {1, 0}},
      {"a daemon's task id is its lowest task",
       {"127.0.2.2", "127.0.2.1", "127.0.2.2", "127.0.2.1"},
       {"TASKS 1!2:1:3", "TASKS 1!2:0:2"},
       {1, 0, 1, 0}},
      {"one host", {"127.0.2.5", "127.0.2.5", "127.0.2.5"}, {"TASKS 1!3:0:1:2"}, {0, 0, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    pm_free_master_info();
    hosts(c.addrs);
    ASSERT_EQ(setup(), 0) << err;
    EXPECT_EQ(mp_hops, 1);
    EXPECT_EQ(texts(), c.texts);
    for (int t = 0; t < mp_procs; t++) EXPECT_EQ(nodes[t].daemon, c.daemon_of_task[t]) << t;
    for (int d = 0; d < num_masters; d++) {
      // The task list is ascending, so its first entry is the lowest task and serves as the
      // daemon's id.
      EXPECT_EQ(master_info[d].taskid, master_info[d].tasks[0]);
      EXPECT_EQ(master_info[d].fd, -1);
    }
  }
}

// Levels and branching factor by daemon count and MP_I_HOPS; every tree
// numbers its daemons in pre-order and writes one segment per daemon.
TEST_F(TreeTest, TreeShapes) {
  // Each expected factor is the smallest number whose power, with the levels as exponent, reaches
  // the daemon count: 3 squared is 9 and too small for 10 daemons, so two levels need 4, and 4097
  // needs 65 because 64 squared is 4096. Without MP_I_HOPS, 4096 daemons still fit on one level. A
  // scheduler library or a batch job keeps one level where a tree would otherwise be built.
  struct {
    int daemons;
    const char *hops;  // MP_I_HOPS, or none
    bool scheduler_lib;
    bool batch;
    // want_br is compared only for trees; the 0 in the one-level rows is never looked at.
    int want_hops, want_br;
  } cases[] = {
      {3, "3", false, false, 1, 0},        {10, "3", false, false, 3, 3},
      {10, "2", false, false, 2, 4},       {10, "1", false, false, 1, 0},
      {10, "0", false, false, 1, 0},       {10, "-4", false, false, 1, 0},
      {10, "x", false, false, 1, 0},       {10, "2147483647", false, false, 2147483647, 2},
      {4096, nullptr, false, false, 1, 0}, {4097, nullptr, false, false, 2, 65},
      {4097, nullptr, true, false, 1, 0},  {10, "2", false, true, 1, 0},
      {1000, "3", false, false, 3, 10},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.daemons) + " daemons, MP_I_HOPS " + (c.hops ? c.hops : "unset"));
    pm_free_master_info();
    pm_options_reset();
    if (c.hops) setenv("MP_I_HOPS", c.hops, 1); else unsetenv("MP_I_HOPS");
    if (c.scheduler_lib) setenv("MP_RMLIB", "/x/lib.so", 1); else unsetenv("MP_RMLIB");
    mp_batch = c.batch;
    distinct_hosts(c.daemons);
    ASSERT_EQ(setup(), 0) << err;
    ASSERT_EQ(num_masters, c.daemons);
    EXPECT_EQ(mp_hops, c.want_hops);
    if (c.want_hops == 1) {
      EXPECT_EQ(pm_first_level_count(), c.daemons);
      continue;
    }
    ASSERT_EQ(br_factor, c.want_br);
    // Every branch text opens with the same head, for example "TASKS 2!4!0+" for two levels and a
    // factor of 4. The "+" already belongs to the first segment.
    std::string head = "TASKS " + std::to_string(mp_hops) + "!" + std::to_string(br_factor) + "!0+";
    int segments = 0;
    for (int b = 0; b < br_factor; b++) {
      std::string t = bptr[b];
      EXPECT_EQ(t.compare(0, head.size(), head), 0) << t.substr(0, 40);
      // Each segment starts with a "+", so counting them over all branches shows that no daemon is
      // left out or written twice.
      for (char ch : t) segments += ch == '+';
      int first = tMap[b];
      ASSERT_GE(first, 0);
      // tMap[b] is the daemon at the top of branch b. The two branch fields count differently:
      // master_info holds that daemon's index, the node holds b. With tMap 0, 3, 6, 8, daemon 3
      // has 3 in the first and 1 in the second.
      EXPECT_EQ(master_info[first].branch, first);
      EXPECT_EQ(master_info[first].node->level, 1);
      EXPECT_EQ(master_info[first].node->branch, b);
    }
    EXPECT_EQ(segments, num_masters);
    // Pre-order: a node's subtree holds the indices right after its own.
    for (int d = 0; d < num_masters; d++) {
      const tnode *n = master_info[d].node;
      ASSERT_NE(n, nullptr);
      EXPECT_EQ(n->master, d);
      if (n->nchildren > 0) {
        EXPECT_EQ(n->children[0]->master, d + 1);
      }
      // The root stands for no daemon and has master -1, so it must not be used as an index into
      // master_info.
      if (n->parent->master >= 0) {
        EXPECT_EQ(master_info[d].branch, master_info[n->parent->master].branch);
      }
    }
  }
}

TEST_F(TreeTest, TenDaemonsOnTwoLevels) {
  setenv("MP_I_HOPS", "2", 1);
  distinct_hosts(10);
  ASSERT_EQ(setup(), 0) << err;
  ASSERT_EQ(br_factor, 4);
  // Ten daemons over four branches split into 3, 3, 2 and 2, the larger shares first. In pre-order
  // the branches therefore start at 0, 3, 6 and 8.
  EXPECT_EQ(std::vector<int>(tMap, tMap + 4), (std::vector<int>{0, 3, 6, 8}));
  const int branch[] = {0, 0, 0, 3, 3, 3, 6, 6, 8, 8};
  // Counts the daemons under a node without the node itself: a branch of 3 has 2 below its top
  // daemon.
  const int below[] = {2, 0, 0, 2, 0, 0, 1, 0, 1, 0};
  const int level[] = {1, 2, 2, 1, 2, 2, 1, 2, 1, 2};
  for (int d = 0; d < 10; d++) {
    EXPECT_EQ(master_info[d].branch, branch[d]) << d;
    EXPECT_EQ(master_info[d].node->below, below[d]) << d;
    EXPECT_EQ(master_info[d].node->level, level[d]) << d;
  }
  EXPECT_EQ(top_tnode->below, 10);
  EXPECT_EQ(top_tnode->master, -1);
  EXPECT_EQ(top_tnode->nchildren, 4);
}

TEST_F(TreeTest, ThreeLevelsForTenDaemons) {
  setenv("MP_I_HOPS", "3", 1);
  distinct_hosts(10);
  ASSERT_EQ(setup(), 0) << err;
  ASSERT_EQ(br_factor, 3);
  // The split is 4, 3 and 3, so the branches start at 0, 4 and 7. The third level stays empty, as
  // a factor of 3 lets each first-level daemon take its remaining 3 or 2 daemons as direct
  // children.
  EXPECT_EQ(std::vector<int>(tMap, tMap + 3), (std::vector<int>{0, 4, 7}));
  const int below[] = {3, 0, 0, 0, 2, 0, 0, 2, 0, 0};
  for (int d = 0; d < 10; d++) EXPECT_EQ(master_info[d].node->below, below[d]) << d;
}

TEST_F(TreeTest, ExactTreeTexts) {
  setenv("MP_I_HOPS", "2", 1);
  std::vector<std::string> a;
  for (int i = 1; i <= 10; i++) a.push_back("10.1.2." + std::to_string(i));
  a.push_back("10.1.2.1");  // task 10 shares daemon 0
  hosts(a);
  ASSERT_EQ(setup(), 0) << err;
  ASSERT_EQ(br_factor, 4);
  EXPECT_EQ(std::string(bptr[0]),
            "TASKS 2!4!0"
            "+1!0!102010a!2!2:0:10*TASK_ENV " + env(0, "10.1.2.1") + env(10, "10.1.2.1") +
            "+2!1!202010a!0!1:1*TASK_ENV " + env(1, "10.1.2.2") +
            "+2!2!302010a!0!1:2*TASK_ENV " + env(2, "10.1.2.3"));
  EXPECT_EQ(std::string(bptr[3]),
            "TASKS 2!4!0"
            "+1!8!902010a!1!1:8*TASK_ENV " + env(8, "10.1.2.9") +
            "+2!9!a02010a!0!1:9*TASK_ENV " + env(9, "10.1.2.10"));
}

TEST_F(TreeTest, Ipv6TreeTexts) {
  isFamily = AF_INET6;
  setenv("MP_I_HOPS", "2", 1);
  // Addresses are out of task order on purpose: sorted, the daemons belong to tasks 1, 0, 3 and 2.
  // That shows the second field of a segment to be the task id, as daemon 0 is written with 1,
  // while tMap holds daemon indices.
  hosts({"2001:db8::2", "2001:db8::1", "2001:db8::4", "2001:db8::3"});
  ASSERT_EQ(setup(), 0) << err;
  ASSERT_EQ(br_factor, 2);
  EXPECT_EQ(std::string(bptr[0]), "TASKS 2!2!0"
                                  "+1!1!b80d0120:0:0:1000000!1!1:1*TASK_ENV " + env(1, "2001:db8::1") +
                                  "+2!0!b80d0120:0:0:2000000!0!1:0*TASK_ENV " + env(0, "2001:db8::2"));
  EXPECT_EQ(std::vector<int>(tMap, tMap + 2), (std::vector<int>{0, 2}));
}

TEST_F(TreeTest, UnusableAddressesStopTheMasterTable) {
  // Neither "::1" nor an empty text is an IPv4 address, and inet_pton answers 0 for such input,
  // which the message repeats.
  for (auto addrs : {std::vector<std::string>{"127.0.2.1", "::1"}, std::vector<std::string>{"127.0.2.1", ""}}) {
    pm_free_master_info();
    hosts(addrs);
    ASSERT_EQ(setup(), 1);
    EXPECT_NE(err.find("4163-644"), std::string::npos) << err;
    EXPECT_NE(err.find("inet_pton rc = 0"), std::string::npos) << err;
  }
}

TEST_F(TreeTest, TaskEnvironmentFailureStopsTheTree) {
  setenv("MP_I_HOPS", "2", 1);
  distinct_hosts(5);
  // Only the adapter's address is spoiled. The node's own address stays valid, so the master table
  // is built and the failure comes from the task's environment entry, which the tree texts carry
  // and the one-level texts do not.
  snprintf(nodes[3].mpi_adapters->addr, sizeof nodes[3].mpi_adapters->addr, "a b");
  EXPECT_EQ(setup(), 1);
  EXPECT_NE(err.find("4163-460  Cannot build the form_jobd_info string"), std::string::npos) << err;
}

TEST_F(TreeTest, SetupReadsTheIoNodeFile) {
  std::string path = "/tmp/tree_test_io." + std::to_string(getpid());
  // The temporary stream is destroyed at the end of the statement, which writes and closes the
  // file before the setup opens it.
  std::ofstream(path) << "127.0.2.2\n";
  // The option points into path, so path must stay alive and unchanged while the setup reads the
  // file.
  mp_ionodefile = const_cast<char *>(path.c_str());
  hosts({"127.0.2.1", "127.0.2.2", "127.0.2.2"});
  ASSERT_EQ(setup(), 0) << err;
  ASSERT_NE(io_task_list, nullptr);
  EXPECT_STREQ(io_task_list, "2:1:2");
  std::ofstream(path) << "127.0.2.9\n";
  pm_free_master_info();
  EXPECT_EQ(setup(), 1);
  EXPECT_NE(err.find("4163-513"), std::string::npos) << err;
  unlink(path.c_str());
}

// The I/O node file against tasks 0, 1 on A, 2, 3 on B and 4 on C.
TEST_F(TreeTest, IoNodeFileTable) {
  // Only the first word of a line counts. If the tail after the 100 blanks were read as a line of
  // its own, "x" would be looked up as a host.
  static const std::string long_line = "127.0.2.2" + std::string(100, ' ') + "x\n";
  // The list is in task order whatever the order in the file: C then A gives 3 tasks, 0, 1 and 4.
  // A host named twice adds its tasks once. One name that cannot be resolved fails the whole file,
  // even after a usable line.
  struct {
    const char *label;
    const char *text;  // none: no file
    int rc;
    const char *list;
    std::vector<std::string> messages;
  } cases[] = {
      {"C and A", "127.0.2.3\n127.0.2.1\n", 0, "3:0:1:4", {}},
      {"a host named twice, blank lines", "127.0.2.1\n\n   \n\t127.0.2.1 extra\n", 0, "2:0:1",
       {"ATTENTION: 4163-515  The I/O node 127.0.2.1"}},
      {"a long line", long_line.c_str(), 0, "2:2:3", {}},
      {"hosts outside the job", "127.0.2.9\n127.0.2.8\n", -1, nullptr,
       {"4163-514  The I/O node 127.0.2.8", "4163-514  The I/O node 127.0.2.9", "ERROR: 4163-513"}},
      {"no host at all", "\n  \n", -1, nullptr, {"ERROR: 4163-512"}},
      {"an unknown host", "127.0.2.1\nno-such-host.invalid  x\n", -1, nullptr,
       {"ATTENTION: 4163-511  The host in this line of the I/O node file cannot be resolved: "
        "no-such-host.invalid  x\n"}},
      {"no file", nullptr, -1, nullptr, {"ERROR: 4163-510"}},
  };
  std::string path = "/tmp/tree_test_io." + std::to_string(getpid());
  hosts({"127.0.2.1", "127.0.2.1", "127.0.2.2", "127.0.2.2", "127.0.2.3"});
  // The parser matches hosts against the master table, so that table has to exist first.
  ASSERT_EQ(pm_build_master_tbl(nodes, mp_procs), 0);
  mp_ionodefile = const_cast<char *>(path.c_str());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    // Removes the previous row's file, without which the "no file" row would find one.
    unlink(path.c_str());
    if (c.text) std::ofstream(path) << c.text;
    // Starts as null so that the free() below does no harm if a failing call leaves it alone.
    char *list = nullptr;
    testing::internal::CaptureStderr();
    int rc = parse_ionode_file(mp_procs, &list);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, c.rc) << err;
    if (c.list) {
      EXPECT_STREQ(list, c.list);
    }
    for (const auto &m : c.messages) EXPECT_NE(err.find(m), std::string::npos) << err;
    free(list);
  }
  unlink(path.c_str());
}

TEST_F(TreeTest, IoNodeFileIpv6UnknownHost) {
  isFamily = AF_INET6;
  hosts({"::1"});
  ASSERT_EQ(pm_build_master_tbl(nodes, 1), 0);
  std::string path = "/tmp/tree_test_io6." + std::to_string(getpid());
  std::ofstream(path) << "no-such-host.invalid\n";
  mp_ionodefile = const_cast<char *>(path.c_str());
  char *list = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(parse_ionode_file(1, &list), -1);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("4163-511"), std::string::npos) << err;
  unlink(path.c_str());
}

// A job with switch windows runs on one level whatever MP_I_HOPS says; one
// that would need a tree is refused.
TEST_F(TreeTest, SwitchWindowsRunOnOneLevel) {
  load_wtab = 1;
  setenv("MP_I_HOPS", "2", 1);
  // 10 daemons would get two levels from MP_I_HOPS=2 without switch windows; 4096 is the largest
  // count one level takes.
  for (int daemons : {10, 4096}) {
    SCOPED_TRACE(daemons);
    pm_free_master_info();
    distinct_hosts(daemons);
    EXPECT_EQ(setup(), 0) << err;
    EXPECT_EQ(mp_hops, 1);
    EXPECT_EQ(pm_first_level_count(), daemons);
  }
  // With the variable unset, 4097 daemons call for a tree by default, so the refusal comes from
  // the size of the job and not from the requested levels.
  unsetenv("MP_I_HOPS");
  pm_free_master_info();
  distinct_hosts(4097);
  EXPECT_EQ(setup(), 1);
  EXPECT_NE(err.find("switch windows runs on one level of at most 4096 daemons; this job needs 4097"),
            std::string::npos)
      << err;
  // SetUp() does not do this. The checks above are all EXPECT, which carry on after a failure, so
  // this line is reached even then.
  load_wtab = 0;
}

}  // namespace
