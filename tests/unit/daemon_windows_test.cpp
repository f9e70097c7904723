// The daemon's switch windows: the window list it sends, the window tables
// it builds from the launcher's global table (byte for byte, and refused
// when they do not fit), and the tasks' network values.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "pm_contact.h"
#include "pm_contact_windows.h"
#include "pm_jobd.h"
#include "pm_jobd_fabricd.h"
#include "pm_jobd_start_block.h"
#include "pm_jobd_tasks.h"
#include "pm_jobd_windows.h"

namespace {

void set_info(unsigned char *info, int32_t node, const char *device, int64_t netid) {
  memset(info, 0xEE, FABRICD_WININFO_SIZE);  // the library's own bytes
  fabricd_put<int32_t>(info, 0, node);
  memset(info + 8, 0, 32);
  memcpy(info + 8, device, strnlen(device, 32));
  fabricd_put<int64_t>(info, 40, netid);
  char *out = info == mpi_wininfo ? mpi_device : qmsg_device;
  memcpy(out, info + 8, 32);
  out[32] = '\0';
}

std::string hex(const unsigned char *p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

class DaemonWindows : public ::testing::Test {
 protected:
  std::vector<unsigned short> mpi_list, qmsg_list;
  void SetUp() override {
    wtab_count_mpi = wtab_count_qmsg = 0;
    num_tasks = 0;
    nprocs = 0;
    jobid = 0;
    userid = 0;
  }
  void TearDown() override {
    mpi_winlist = qmsg_winlist = nullptr;
    wtab_count_mpi = wtab_count_qmsg = 0;
    num_tasks = 0;
  }
  void layers(int mpi, int qmsg, int tasks, std::vector<unsigned short> m, std::vector<unsigned short> q) {
    wtab_count_mpi = mpi;
    wtab_count_qmsg = qmsg;
    num_tasks = tasks;
    mpi_list = std::move(m);
    qmsg_list = std::move(q);
    mpi_winlist = mpi_list.data();
    qmsg_winlist = qmsg_list.data();
  }
  std::string info_text() {
    char *t = jobd_wtab_info_text();
    std::string s = t;
    free(t);
    return s;
  }
};

TEST_F(DaemonWindows, WindowListText) {
  set_info(mpi_wininfo, 5, "nuvo0", 1234567);
  set_info(qmsg_wininfo, 6, "qx", 4294967297LL);
  struct {
    int mpi, qmsg, tasks;
    std::vector<unsigned short> m, q;
    const char *text;
  } cases[] = {
      {0, 0, 3, {}, {}, "0 "},
      {1, 0, 2, {17, 18}, {}, "5 nuvo0 1234567 17 18 "},
      {1, 0, 3, {17, 18, 65535}, {}, "5 nuvo0 1234567 17 18 65535 "},
      // The second layer alone names its own record's node.
      {0, 1, 1, {}, {9}, "6 qx 4294967297 9 "},
      {2, 1, 2, {1, 2, 3, 4}, {7, 8}, "5 nuvo0 1234567 1 2 3 4 qx 4294967297 7 8 "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    layers(c.mpi, c.qmsg, c.tasks, c.m, c.q);
    EXPECT_EQ(info_text(), c.text);
  }
}

// The whole road of one job's tables: two daemon lists as the launcher
// reads them, its global table, and daemon 1's two window tables.
TEST_F(DaemonWindows, TablesOfATwoDaemonJob) {
  // Daemon 0 serves tasks 0 and 2 on node 1, daemon 1 task 1 on node 2.
  std::vector<pm_node> tbl(3, pm_node{});
  std::vector<adapter> mpi(3, adapter{}), qmsg(3, adapter{});
  for (int t = 0; t < 3; t++) {
    tbl[t].mpi_instances = tbl[t].qmsg_instances = 1;
    tbl[t].mpi_adapters = &mpi[t];
    tbl[t].qmsg_adapters = &qmsg[t];
  }
  int32_t tasks0[] = {0, 2}, tasks1[] = {1};
  std::vector<pm_master> ms = {{-1, 0, 2, 0, tasks0, nullptr}, {-1, 1, 1, 0, tasks1, nullptr}};
  const char *lists[] = {"1 fab0 4294967303 1000 1001 fab1 4294967304 1500 1501 ",
                         "2 fab0 4294967303 2000 fab1 4294967304 2500 "};
  for (int k = 0; k < 2; k++) {
    pm_wtab_list l;
    ASSERT_EQ(pm_wtab_parse_list(lists[k], static_cast<int>(strlen(lists[k])) + 1, 1, 1, ms[k].count, &l), 0);
    pm_wtab_store(l, ms[k], tbl.data(), 1, 1);
    pm_wtab_list_free(&l);
  }
  master_info = ms.data();
  num_masters = 2;
  mp_hops = 1;
  int len = 0;
  char *global = pm_wtab_global_table(tbl.data(), 2, 1, 1, &len);
  master_info = nullptr;
  num_masters = 0;

  // Daemon 1 of job key 0x1234 of user 1001.
  nprocs = 3;
  jobid = 0x1234;
  userid = 1001;
  layers(1, 1, 1, {2000}, {2500});
  set_info(mpi_wininfo, 2, "fab0", 4294967303LL);
  set_info(qmsg_wininfo, 2, "fab1", 4294967304LL);
  unsigned char **tables = nullptr;
  ASSERT_EQ(jobd_build_wtabs(reinterpret_cast<unsigned char *>(global), len, &tables), 0);
  free(global);
  char pid[16];
  uint32_t p = static_cast<uint32_t>(getpid());
  snprintf(pid, sizeof pid, "%02x%02x%02x%02x", p & 255, (p >> 8) & 255, (p >> 16) & 255, p >> 24);
  auto entry = [](const char *head, const char *dev) {
    std::string e = head;
    std::string d = dev;
    for (char c : d) {
      char b[3];
      snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(c));
      e += b;
    }
    return e + std::string((112 - 8 - d.size()) * 2, '0');
  };
  // Entries in the global table's order: tasks 0, 2 (node 1), then 1.
  std::string want_mpi = std::string("0300" "3412" "e9030000" "0700000001000000") + pid + "00000000" +
                         entry("0000" "e803" "01000000", "fab0") + entry("0200" "e903" "01000000", "fab0") +
                         entry("0100" "d007" "02000000", "fab0");
  std::string want_qmsg = std::string("0300" "3412" "e9030000" "0800000001000000") + pid + "00000000" +
                          entry("0000" "dc05" "01000000", "fab1") + entry("0200" "dd05" "01000000", "fab1") +
                          entry("0100" "c409" "02000000", "fab1");
  EXPECT_EQ(hex(tables[0], 360), want_mpi);
  EXPECT_EQ(hex(tables[1], 360), want_qmsg);
  jobd_free_wtabs(tables);
}

// One record of n tasks (MPI only), its device name of name_len bytes.
std::string record(int32_t node, int name_len, int16_t n, int first_task = 0) {
  std::string r(reinterpret_cast<const char *>(&node), 4);
  r += static_cast<char>(name_len);
  r += std::string(static_cast<size_t>(name_len), 'x');
  r.append(reinterpret_cast<const char *>(&n), 2);
  for (int16_t k = 0; k < n; k++) {
    int16_t id = static_cast<int16_t>(first_task + k), w = static_cast<int16_t>(100 + k);
    r.append(reinterpret_cast<const char *>(&id), 2);
    r.append(reinterpret_cast<const char *>(&w), 2);
  }
  return r;
}

TEST_F(DaemonWindows, GlobalTablesThatDoNotFit) {
  nprocs = 3;
  layers(1, 0, 1, {100}, {});
  set_info(mpi_wininfo, 1, "x", 1);
  const std::string good = record(1, 4, 2) + record(2, 103, 1, 2);
  struct {
    const char *label;
    std::string table;
    int rc;
  } cases[] = {
      {"fits", good, 0},
      {"no record", "", 221},
      {"fewer tasks than NPROCS", record(1, 4, 2), 221},
      {"more tasks than NPROCS", good + record(3, 1, 1, 3), 221},
      {"one record with more tasks than NPROCS", record(1, 1, 4), 221},
      {"a name longer than an entry holds", record(1, 104, 1), 221},
      {"a negative task count", record(1, 1, -1), 221},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    unsigned char **tables = nullptr;
    EXPECT_EQ(jobd_build_wtabs(reinterpret_cast<const unsigned char *>(c.table.data()),
                               static_cast<int>(c.table.size()), &tables),
              c.rc);
    if (c.rc == 0) {
      ASSERT_NE(tables, nullptr);
      // The 103-byte name fills the entry up to its last byte, a NUL.
      if (!c.table.empty()) {
        const unsigned char *e = tables[0] + 24 + 2 * 112;
        EXPECT_EQ(strnlen(reinterpret_cast<const char *>(e + 8), 104), 103u);
      }
      jobd_free_wtabs(tables);
    }
  }
  // Every cut is refused: inside a record, and between records, where the
  // tasks of the records left out would have no entry.
  for (size_t n = 1; n < good.size(); n++) {
    unsigned char **tables = nullptr;
    int rc = jobd_build_wtabs(reinterpret_cast<const unsigned char *>(good.data()), static_cast<int>(n), &tables);
    EXPECT_EQ(rc, 221) << n;
  }
}

// Both counts 0: no tables at all.
TEST_F(DaemonWindows, NoWindowsNoTables) {
  nprocs = 2;
  layers(0, 0, 2, {}, {});
  std::string t;
  int32_t node = 0;
  int16_t n = 2, a = 0, b = 1;
  t.append(reinterpret_cast<const char *>(&node), 4).append(reinterpret_cast<const char *>(&n), 2);
  t.append(reinterpret_cast<const char *>(&a), 2).append(reinterpret_cast<const char *>(&b), 2);
  unsigned char **tables = nullptr;
  ASSERT_EQ(jobd_build_wtabs(reinterpret_cast<const unsigned char *>(t.data()), static_cast<int>(t.size()), &tables), 0);
  EXPECT_EQ(tables[0], nullptr);
  jobd_free_wtabs(tables);
}

TEST_F(DaemonWindows, TaskNetworkValues) {
  num_tasks = 3;
  // Slot-major: slot 0 of tasks 0..2, then slot 1.
  unsigned short list[] = {10, 11, 12, 20, 21, 22};
  char *v = jobd_network_value(2, list, 1, "nuvo0");
  EXPECT_STREQ(v, "@2:11,nuvo0:21,nuvo0");
  free(v);
  // Full length whatever the windows and names.
  std::string dev(32, 'd');
  std::vector<unsigned short> many(255 * 3, 65535);
  v = jobd_network_value(255, many.data(), 2, dev.c_str());
  std::string want = "@255";
  for (int s = 0; s < 255; s++) want += ":65535," + dev;
  EXPECT_EQ(std::string(v), want);
  free(v);
}

}  // namespace
