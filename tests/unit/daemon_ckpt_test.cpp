// The daemon's network information text after a restart with user-space
// windows, built from the network services' pair records.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pm_jobd_ckpt.h"

namespace {

// A pair record: task id, pair count (as stored, may be out of range), pairs.
std::vector<unsigned char> record(uint16_t task, uint16_t count, const std::vector<std::pair<uint16_t, std::string>> &pairs) {
  std::vector<unsigned char> r(FABRICD_PAIR_RECORD_SIZE, 0);
  memcpy(r.data(), &task, 2);
  memcpy(r.data() + 2, &count, 2);
  for (size_t p = 0; p < pairs.size(); p++) {
    unsigned char *at = r.data() + 4 + p * (2 + FABRICD_PAIR_DEVICE_SIZE);
    memcpy(at, &pairs[p].first, 2);
    memcpy(at + 2, pairs[p].second.data(), std::min<size_t>(pairs[p].second.size(), FABRICD_PAIR_DEVICE_SIZE));
  }
  return r;
}

std::string text(uint16_t key, const unsigned char *r) {
  char *t = jobd_restart_netinfo(key, r);
  std::string s = t;
  free(t);
  return s;
}

TEST(DaemonRestartInfo, TextPerPair) {
  auto r = record(3, 2, {{7, "sn0"}, {12, "sn1"}});
  EXPECT_EQ(text(4242, r.data()), "MP_PARTITION 4242 MP_MPI_NETWORK @2:7,sn0:12,sn1");
  // No record for the task: no pairs.
  EXPECT_EQ(text(9, nullptr), "MP_PARTITION 9 MP_MPI_NETWORK @0");
  // A count beyond the record's room and a device name that fills its field
  // are read within the record.
  std::string full(FABRICD_PAIR_DEVICE_SIZE, 'd');
  std::vector<std::pair<uint16_t, std::string>> eight(8, {1, full});
  auto big = record(0, 500, eight);
  std::string t = text(1, big.data());
  EXPECT_EQ(t.rfind("MP_PARTITION 1 MP_MPI_NETWORK @8:1," + full, 0), 0u) << t;
  EXPECT_EQ(t.size(), std::string("MP_PARTITION 1 MP_MPI_NETWORK @8").size() + 8 * (3 + full.size()));
}

TEST(DaemonRestartInfo, RecordOfTask) {
  std::vector<unsigned char> all;
  for (uint16_t id : {5, 2, 9}) {
    auto r = record(id, 0, {});
    all.insert(all.end(), r.begin(), r.end());
  }
  EXPECT_EQ(jobd_pair_record(all.data(), 3, 2), all.data() + FABRICD_PAIR_RECORD_SIZE);
  EXPECT_EQ(jobd_pair_record(all.data(), 3, 9), all.data() + 2 * FABRICD_PAIR_RECORD_SIZE);
  EXPECT_EQ(jobd_pair_record(all.data(), 3, 4), nullptr);
  EXPECT_EQ(jobd_pair_record(all.data(), 2, 9), nullptr);  // only the first n records count
}

}  // namespace
