// The launcher's side of the switch windows: reading the daemons' window
// lists and writing the global window table byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "pm_contact.h"
#include "pm_contact_windows.h"

namespace {

std::string hex(const char *p, int n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// A job of daemons, each given as its node number, device names and tasks
// with their windows per slot (MPI slots first).
struct Daemon {
  int node;
  const char *mpi_dev;
  const char *qmsg_dev;
  std::vector<int> tasks;
};

class WindowTableTest : public ::testing::Test {
 protected:
  std::vector<pm_node> tbl;
  std::vector<std::vector<adapter>> mpi, qmsg;
  std::vector<pm_master> masters;
  std::vector<std::vector<int32_t>> lists;

  // windows[t] holds task t's windows, mpi_slots MPI ones then the others.
  void make(const std::vector<Daemon> &ds, int mpi_slots, int qmsg_slots, const std::vector<std::vector<int>> &windows) {
    size_t ntasks = windows.size();
    tbl.assign(ntasks, pm_node{});
    mpi.assign(ntasks, std::vector<adapter>(static_cast<size_t>(mpi_slots), adapter{}));
    qmsg.assign(ntasks, std::vector<adapter>(static_cast<size_t>(qmsg_slots), adapter{}));
    for (size_t t = 0; t < ntasks; t++) {
      tbl[t].mpi_instances = mpi_slots;
      tbl[t].qmsg_instances = qmsg_slots;
      tbl[t].mpi_adapters = mpi_slots ? mpi[t].data() : nullptr;
      tbl[t].qmsg_adapters = qmsg_slots ? qmsg[t].data() : nullptr;
    }
    masters.clear();
    lists.clear();
    for (const Daemon &d : ds) lists.emplace_back(d.tasks.begin(), d.tasks.end());
    for (size_t k = 0; k < ds.size(); k++) {
      masters.push_back(pm_master{-1, ds[k].tasks[0], static_cast<int32_t>(ds[k].tasks.size()), 0, lists[k].data(), nullptr});
      // What a parsed list stores: the node and device in the daemon's
      // tasks, each task's windows.
      for (int t : ds[k].tasks) {
        tbl[static_cast<size_t>(t)].node_number = ds[k].node;
        for (int s = 0; s < mpi_slots; s++) {
          snprintf(mpi[static_cast<size_t>(t)][static_cast<size_t>(s)].device, 32, "%s", ds[k].mpi_dev);
          mpi[static_cast<size_t>(t)][static_cast<size_t>(s)].window = windows[static_cast<size_t>(t)][static_cast<size_t>(s)];
        }
        for (int s = 0; s < qmsg_slots; s++) {
          snprintf(qmsg[static_cast<size_t>(t)][static_cast<size_t>(s)].device, 32, "%s", ds[k].qmsg_dev);
          qmsg[static_cast<size_t>(t)][static_cast<size_t>(s)].window =
              windows[static_cast<size_t>(t)][static_cast<size_t>(mpi_slots + s)];
        }
      }
    }
    master_info = masters.data();
    num_masters = static_cast<int>(masters.size());
    mp_hops = 1;
  }
  std::string table(int mpi_slots, int qmsg_slots) {
    int len = 0;
    char *t = pm_wtab_global_table(tbl.data(), num_masters, mpi_slots, qmsg_slots, &len);
    std::string h = hex(t, len);
    free(t);
    return h;
  }
  void TearDown() override {
    master_info = nullptr;
    num_masters = 0;
  }
};

// Tasks 0 and 2 on node 5, task 1 on node 6 (host byte order: little endian).
TEST_F(WindowTableTest, GlobalTablePerLayer) {
  std::vector<Daemon> ds = {{5, "nuvo0", "qx0", {0, 2}}, {6, "nuvo1", "qx1", {1}}};
  make(ds, 1, 0, {{17}, {19}, {18}});
  EXPECT_EQ(table(1, 0),
            "05000000" "056e75766f30" "0200" "0000" "1100" "0200" "1200"
            "06000000" "056e75766f31" "0100" "0100" "1300");
  // The second layer alone: a single length byte and name per record.
  make(ds, 0, 1, {{17}, {19}, {18}});
  EXPECT_EQ(table(0, 1),
            "05000000" "03717830" "0200" "0000" "1100" "0200" "1200"
            "06000000" "03717831" "0100" "0100" "1300");
  // Both layers: both names, then per task its MPI and its second window.
  make(ds, 1, 1, {{17, 0x101}, {19, 0xfffe}, {18, 0x102}});
  EXPECT_EQ(table(1, 1),
            "05000000" "056e75766f30" "03717830" "0200" "0000" "1100" "0101" "0200" "1200" "0201"
            "06000000" "056e75766f31" "03717831" "0100" "0100" "1300" "feff");
}

TEST_F(WindowTableTest, GlobalTableTwoSlotsThreeTasks) {
  make({{0x01020304, "d", "", {0, 1, 2}}}, 2, 0, {{1, 2}, {3, 4}, {5, 6}});
  EXPECT_EQ(table(2, 0), "04030201" "0164" "0300" "0000" "0100" "0200" "0100" "0300" "0400" "0200" "0500" "0600");
}

// A 31-byte device name is the longest a list may carry; the table's
// buffer takes it whole.
TEST_F(WindowTableTest, GlobalTableLongestName) {
  std::string name(31, 'n');
  make({{1, name.c_str(), "", {0}}}, 1, 0, {{9}});
  std::string name_hex;
  for (int i = 0; i < 31; i++) name_hex += "6e";
  EXPECT_EQ(table(1, 0), "01000000" "1f" + name_hex + "0100" "0000" "0900");
}

struct ListCase {
  const char *label;
  std::string text;
  int mpi_slots, qmsg_slots, ntasks;
  bool ok;
};

TEST(WindowList, ParsesOrRefuses) {
  const std::string dev31(31, 'd'), dev32(32, 'd');
  const ListCase cases[] = {
      {"MPI, two tasks", "5 nuvo0 1234567 17 18 ", 1, 0, 2, true},
      {"both counts 0", "0 ", 0, 0, 3, true},
      {"both layers", "7 a 1 10 11 b -2 20 21 ", 1, 1, 2, true},
      {"the last blank may be missing", "5 nuvo0 1 17", 1, 0, 1, true},
      {"64-bit network id", "5 d 9223372036854775807 0 ", 1, 0, 1, true},
      {"31-byte device", "5 " + dev31 + " 1 65535 ", 1, 0, 1, true},
      {"32-byte device", "5 " + dev32 + " 1 1 ", 1, 0, 1, false},
      {"a window short", "5 nuvo0 1 17 ", 1, 0, 2, false},
      {"the second layer missing", "7 a 1 10 ", 1, 1, 1, false},
      {"a token too many", "5 nuvo0 1 17 18 ", 1, 0, 1, false},
      {"window not a number", "5 nuvo0 1 1x ", 1, 0, 1, false},
      {"window above 16 bits", "5 nuvo0 1 65536 ", 1, 0, 1, false},
      {"negative window", "5 nuvo0 1 -1 ", 1, 0, 1, false},
      {"network id not a number", "5 nuvo0 abc 1 ", 1, 0, 1, false},
      {"network id above 64 bits", "5 nuvo0 9223372036854775808 1 ", 1, 0, 1, false},
      {"node above 32 bits", "4294967296 ", 0, 0, 1, false},
      {"two blanks", "5  nuvo0 1 1 ", 1, 0, 1, false},
      {"empty", "", 1, 0, 1, false},
  };
  for (const ListCase &c : cases) {
    SCOPED_TRACE(c.label);
    // With its NUL and without: nothing past the payload is read.
    for (bool nul : {true, false}) {
      std::vector<char> payload(c.text.begin(), c.text.end());
      if (nul) payload.push_back('\0');
      pm_wtab_list l;
      int rc = pm_wtab_parse_list(payload.empty() ? nullptr : payload.data(), static_cast<int>(payload.size()),
                                  c.mpi_slots, c.qmsg_slots, c.ntasks, &l);
      EXPECT_EQ(rc == 0, c.ok);
      pm_wtab_list_free(&l);
    }
  }
}

TEST(WindowList, StoresIntoTheTaskTable) {
  const char text[] = "7 a 4294967297 10 11 b -2 20 21 ";
  pm_wtab_list l;
  ASSERT_EQ(pm_wtab_parse_list(text, sizeof text, 1, 1, 2, &l), 0);
  EXPECT_EQ(l.node, 7);
  EXPECT_EQ(l.mpi.netid, 4294967297LL);
  EXPECT_EQ(l.qmsg.netid, -2);
  std::vector<pm_node> tbl(4, pm_node{});
  std::vector<adapter> mpi(4, adapter{}), qmsg(4, adapter{});
  for (int t = 0; t < 4; t++) {
    tbl[static_cast<size_t>(t)].mpi_instances = tbl[static_cast<size_t>(t)].qmsg_instances = 1;
    tbl[static_cast<size_t>(t)].mpi_adapters = &mpi[static_cast<size_t>(t)];
    tbl[static_cast<size_t>(t)].qmsg_adapters = &qmsg[static_cast<size_t>(t)];
  }
  int32_t tasks[] = {3, 1};
  pm_master m{-1, 3, 2, 0, tasks, nullptr};
  pm_wtab_store(l, m, tbl.data(), 1, 1);
  pm_wtab_list_free(&l);
  // Windows in the daemon's task order; the other tasks stay as they were.
  EXPECT_EQ(mpi[3].window, 10);
  EXPECT_EQ(mpi[1].window, 11);
  EXPECT_EQ(qmsg[3].window, 20);
  EXPECT_EQ(qmsg[1].window, 21);
  EXPECT_STREQ(mpi[1].device, "a");
  EXPECT_STREQ(qmsg[3].device, "b");
  EXPECT_EQ(mpi[3].network_id, 4294967297LL);
  EXPECT_EQ(tbl[1].node_number, 7);
  EXPECT_EQ(tbl[3].node_number, 7);
  EXPECT_EQ(tbl[0].node_number, 0);
  EXPECT_EQ(mpi[0].window, 0);
}

// The one rule for the layers: the instance counts of task 0, which for a
// host list follow MP_MSG_API.
TEST(WindowSlots, FollowTaskZero) {
  pm_node t0{};
  t0.mpi_instances = 1;
  t0.qmsg_instances = 0;
  int m = -1, q = -1;
  pm_wtab_slots(&t0, &m, &q);
  EXPECT_EQ(m, 1);
  EXPECT_EQ(q, 0);
  t0.mpi_instances = -3;
  t0.qmsg_instances = 2;
  pm_wtab_slots(&t0, &m, &q);
  EXPECT_EQ(m, 0);
  EXPECT_EQ(q, 2);
}

}  // namespace
