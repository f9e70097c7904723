// The TASK_ENV line of a daemon: parts per task, items under their
// conditions, instances in tag order, and the failure paths.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pm_common.h"
#include "pm_common_options.h"
#include "pm_contact_taskenv.h"
#include "pm_tables.h"

namespace {

// An adapter instance in the order the rows spell it out: mode, address, window, tag, device. The
// tag, not the place in the vector, decides where the instance stands in the line.
struct inst {
  const char *mode;
  const char *addr;
  int window;
  int tag;
  const char *device;
};

// One task's layers: kind and instances of MPI and of the second layer.
struct task_spec {
  int id;
  // Copied to mpi_mode. In the rows below, 1 yields MP_CHILD_INET_ADDR, 2 and 3 yield
  // MP_MPI_NETWORK, and 3 adds MP_DEVNUM while no device type is set.
  int mpi_kind;
  std::vector<inst> mpi;
  int qmsg_kind;
  std::vector<inst> qmsg;
};

// Returns a calloc'ed array the caller must release with free, or nullptr for no instances, which
// free accepts as well.
adapter *make_adapters(const std::vector<inst> &v) {
  if (v.empty()) return nullptr;
  auto *a = static_cast<adapter *>(calloc(v.size(), sizeof(adapter)));
  for (size_t i = 0; i < v.size(); ++i) {
    snprintf(a[i].mode, sizeof a[i].mode, "%s", v[i].mode);
    snprintf(a[i].addr, sizeof a[i].addr, "%s", v[i].addr);
    snprintf(a[i].device, sizeof a[i].device, "%s", v[i].device);
    a[i].window = v[i].window;
    a[i].tag = v[i].tag;
  }
  return a;
}

class TaskEnvTest : public ::testing::Test {
 protected:
  std::vector<pm_node> tbl;
  std::vector<int32_t> tasks;
  // Points into tasks and is itself the target of master_info, so a change to tasks needs
  // daemon_of again.
  pm_master entry{};
  // The text under construction: buf is heap memory owned by the fixture, and len tells where the
  // next append goes. They outlive a single build call, so a second build continues the same text.
  char *buf = nullptr;
  int size = 0, len = 0;

  void SetUp() override {
    if (!jobrun_cat) jobrun_cat = initMessage_noX("qvjobrun.cat", 1, jobrun_msgtbl);
    pm_options_reset();
    max_err = 0;
  }
  void TearDown() override {
    // Releases what make_adapters allocated. A test that frees the arrays itself has to clear tbl,
    // or they would be freed twice here.
    for (pm_node &n : tbl) {
      free(n.mpi_adapters);
      free(n.qmsg_adapters);
    }
    free(buf);
    // entry dies with the fixture, so the global must not keep its address.
    master_info = nullptr;
    mp_ionodefile = nullptr;
    mp_devtype = nullptr;
  }

  // A daemon serving the given tasks (ids index a table of 8 entries).
  void daemon_of(const std::vector<task_spec> &specs) {
    // Overwrites the adapter pointers without freeing them; a caller that reuses the fixture frees
    // the old arrays first. The ids in specs must lie between 0 and 7.
    tbl.assign(8, pm_node{});
    tasks.clear();
    for (const task_spec &s : specs) {
      pm_node &n = tbl[static_cast<size_t>(s.id)];
      n.mpi_instances = static_cast<int>(s.mpi.size());
      n.mpi_mode = s.mpi_kind;
      n.mpi_adapters = make_adapters(s.mpi);
      n.qmsg_instances = static_cast<int>(s.qmsg.size());
      n.qmsg_mode = s.qmsg_kind;
      n.qmsg_adapters = make_adapters(s.qmsg);
      tasks.push_back(s.id);
    }
    entry.count = static_cast<int32_t>(tasks.size());
    entry.tasks = tasks.data();
    entry.taskid = tasks.empty() ? 0 : tasks[0];
    master_info = &entry;
  }

  std::string build(const char *io_list = nullptr) {
    // The 0 selects the first entry of master_info, the one daemon_of has set. The string is cut
    // from buf by len and thus includes text appended before this call.
    int rc = build_taskenv_str(0, tbl.data(), io_list, &buf, &size, &len);
    EXPECT_EQ(rc, 0);
    return buf ? std::string(buf, static_cast<size_t>(len)) : std::string();
  }
};

const inst IP4 = {"ip", "10.0.0.4", 0, 0, "none"};
const inst IP5 = {"ip", "10.0.0.5", 0, 0, "none"};

TEST_F(TaskEnvTest, LinesForTheCases) {
  struct row {
    const char *what;
    std::vector<task_spec> tasks;
    const char *devtype;
    const char *expected;
  };
  // The number after the task id counts the items that follow: MP_MPI_NETWORK plus MP_DEVNUM gives
  // "2:2". The number after @ is the instance count and stays 3 in the row where the instance with
  // tag 7 is left out.
  const std::vector<row> rows = {
      {"one task over IP", {{4, 1, {IP4}, 0, {}}}, nullptr, "TASK_ENV 4:1 MP_CHILD_INET_ADDR=@1;10.0.0.4,ip \n"},
      {"two tasks over IP",
       {{4, 1, {IP4}, 0, {}}, {5, 1, {IP5}, 0, {}}},
       nullptr,
       "TASK_ENV 4:1 MP_CHILD_INET_ADDR=@1;10.0.0.4,ip 5:1 MP_CHILD_INET_ADDR=@1;10.0.0.5,ip \n"},
      {"user space, device none gives the adapter name",
       {{2, 3, {{"us", "", 7, 0, "none"}}, 0, {}}},
       nullptr,
       "TASK_ENV 2:2 MP_MPI_NETWORK=@1;7,us MP_DEVNUM=5 \n"},
      {"user space with a device name",
       {{2, 3, {{"us", "", 7, 0, "mlx0"}}, 0, {}}},
       "ib",
       "TASK_ENV 2:1 MP_MPI_NETWORK=@1;7,mlx0 \n"},
      {"switch network kind without device numbering",
       {{2, 2, {{"sn", "", 9, 0, "sn0"}}, 0, {}}},
       nullptr,
       "TASK_ENV 2:1 MP_MPI_NETWORK=@1;9,sn0 \n"},
      {"instances out of tag order; a tag above the count is left out",
       {{1, 1, {{"ip", "a2", 0, 2, "none"}, {"ip", "a0", 0, 0, "none"}, {"ip", "a7", 0, 7, "none"}}, 0, {}}},
       nullptr,
       "TASK_ENV 1:1 MP_CHILD_INET_ADDR=@3;a0,ip;a2,ip \n"},
      {"both layers in user space: device number after both items",
       {{3, 3, {{"us", "", 1, 0, "none"}}, 3, {{"us", "", 2, 0, "mlx1"}}}},
       nullptr,
       "TASK_ENV 3:3 MP_MPI_NETWORK=@1;1,us MP_QMSG_NETWORK=@1;2,mlx1 MP_DEVNUM=5 \n"},
      {"second layer over IP", {{3, 0, {}, 1, {IP4}}}, nullptr, "TASK_ENV 3:1 MP_QMSG_INET_ADDR=@1;10.0.0.4,ip \n"},
      {"a task without items", {{3, 0, {}, 0, {}}}, nullptr, "TASK_ENV 3:0 \n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    mp_devnum = 5;
    mp_devtype = const_cast<char *>(r.devtype);
    daemon_of(r.tasks);
    // Restarts the text in the buffer kept from the previous row; otherwise this row's line would
    // follow the old one.
    len = 0;
    EXPECT_EQ(build(), r.expected);
    // The next daemon_of would lose these pointers. Clearing the table afterwards leaves nothing
    // for TearDown to free again.
    for (pm_node &n : tbl) {
      free(n.mpi_adapters);
      free(n.qmsg_adapters);
    }
    tbl.clear();
  }
}

TEST_F(TaskEnvTest, IoTaskListOnlyForTaskZeroAndCounted) {
  mp_ionodefile = const_cast<char *>("/tmp/ionodes");
  daemon_of({{0, 1, {IP4}, 0, {}}, {1, 1, {IP5}, 0, {}}});
  // Task 0 has two items, its address and the list, hence "0:2"; task 1 gets the address alone and
  // stays at "1:1".
  EXPECT_EQ(build("0,1"),
            "TASK_ENV 0:2 MP_CHILD_INET_ADDR=@1;10.0.0.4,ip MP_IOTASKLIST=0,1 1:1 MP_CHILD_INET_ADDR=@1;10.0.0.5,ip \n");
}

TEST_F(TaskEnvTest, AppendsToTheStartBlock) {
  daemon_of({{4, 1, {IP4}, 0, {}}});
  // Sets len past the first line, and the build must add its own line there rather than overwrite
  // it.
  ASSERT_EQ(strappend(&buf, &size, &len, "TASKS 1!1:4\n"), 0);
  EXPECT_EQ(build(), "TASKS 1!1:4\nTASK_ENV 4:1 MP_CHILD_INET_ADDR=@1;10.0.0.4,ip \n");
}

TEST_F(TaskEnvTest, NoTaskAppendsNothing) {
  daemon_of({});
  EXPECT_EQ(build_taskenv_str(0, tbl.data(), nullptr, &buf, &size, &len), 0);
  EXPECT_EQ(len, 0);
}

TEST_F(TaskEnvTest, FailedAppendGives547) {
  daemon_of({{4, 1, {IP4}, 0, {}}});
  // A real allocation, because TearDown passes buf to free even after the failure.
  buf = static_cast<char *>(malloc(16));
  size = -1;  // a corrupt text: strappend refuses it
  testing::internal::CaptureStderr();
  EXPECT_EQ(build_taskenv_str(0, tbl.data(), nullptr, &buf, &size, &len), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("4163-615"), std::string::npos) << err;
  EXPECT_NE(err.find("TASK_ENV"), std::string::npos) << err;
}

TEST_F(TaskEnvTest, ValueWithABlankIsRefused) {
  // Blanks separate the items of the line, so this address would otherwise read as an additional
  // item X=1 that the count does not cover.
  daemon_of({{4, 1, {{"ip", "10.0.0.4 X=1", 0, 0, "none"}}, 0, {}}});
  testing::internal::CaptureStderr();
  EXPECT_EQ(build_taskenv_str(0, tbl.data(), nullptr, &buf, &size, &len), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("holds a blank"), std::string::npos) << err;
}

}  // namespace
