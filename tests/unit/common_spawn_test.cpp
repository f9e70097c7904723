// The contact's connections through the batch scheduler: the answers of
// spawn-and-connect and their retries and pauses, the spawn-ready wait over
// socket pairs, and the retry pass after it.  The scheduler's entry points
// are scripted stand-ins put into the table.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "pm_common.h"
#include "pm_common_options.h"
#include "pm_contact.h"
#include "pm_contact_dk.h"
#include "pm_contact_phases.h"
#include "test_support.h"

namespace {

std::deque<int> connect_script, write_script, read_script;
std::vector<int> pauses;
std::vector<int> spare_ends;  // the peers of the descriptors handed out
int connect_calls = 0;
std::map<std::string, std::string> env;

int next(std::deque<int> *script, int fallback) {
  if (script->empty()) return fallback;
  int r = script->front();
  script->pop_front();
  return r;
}

// 0 in the script hands out a new connected descriptor.
int fake_connect(int, dk_obj, dk_obj, dk_obj, const char *, dk_err *) {
  ++connect_calls;
  int r = next(&connect_script, 0);
  if (r != 0) return r;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return -99;
  // The daemon's side has something to read: the read step can run.
  if (write(sv[1], "r", 1) != 1) return -99;
  spare_ends.push_back(sv[1]);
  return sv[0];
}
int fake_write(int, int, dk_obj, dk_err *) { return next(&write_script, 0); }
bool read_never_done = false;
int fake_read(int, int, dk_obj, dk_err *) { return read_never_done ? 0 : next(&read_script, 1); }
void record_pause(int s) { pauses.push_back(s); }
const char *test_getenv(const char *name) {
  auto it = env.find(name);
  return it == env.end() ? nullptr : it->second.c_str();
}

class SpawnTest : public ::testing::Test {
 protected:
  static constexpr int N = 2;
  pm_node node_table[N]{};
  int32_t tasks[N][1];
  pm_master masters[N]{};
  int entry[N], in_contact[N], connected[N], sent[N], sec_done[N], replied[N];
  int sock_table[N];
  pm_contact_state st{};
  const char *(*saved_getenv)(const char *) = nullptr;

  void SetUp() override {
    open_test_catalog();
    setMessageDestination_noX(MSG_DEST_STDERR, 2);
    connect_script.clear();
    write_script.clear();
    read_script.clear();
    pauses.clear();
    env.clear();
    connect_calls = 0;
    read_never_done = false;
    memset(dk_dlsyms, 0, sizeof dk_dlsyms);
    dk_dlsyms[DK_SPAWN_CONNECT] = reinterpret_cast<void *>(&fake_connect);
    dk_dlsyms[DK_SPAWN_WRITE] = reinterpret_cast<void *>(&fake_write);
    dk_dlsyms[DK_SPAWN_READ] = reinterpret_cast<void *>(&fake_read);
    pm_spawn_pause = record_pause;
    saved_getenv = pm_contact_getenv;
    pm_contact_getenv = test_getenv;
    pm_dk_in_jobd = 0;
    pm_terminate = 0;
    for (int k = 0; k < N; ++k) {
      snprintf(node_table[k].name, sizeof node_table[k].name, "node%d", k + 1);
      tasks[k][0] = k;
      masters[k] = pm_master{-1, k, 1, k, tasks[k], nullptr};
      entry[k] = k;
      in_contact[k] = 1;
      connected[k] = sent[k] = sec_done[k] = replied[k] = 0;
    }
    master_info = masters;
    num_masters = N;
    mp_procs = N;
    sockfd = sock_table;
    mp_hops = 1;
    br_factor = 0;
    tMap = nullptr;
    st.ntasks = N;
    st.ndaemons = N;
    st.nodes = node_table;
    st.entry = entry;
    st.in_contact = in_contact;
    st.connected = connected;
    st.sent = sent;
    st.sec_done = sec_done;
    st.replied = replied;
    st.budget_s = 5;
  }
  void TearDown() override {
    for (int k = 0; k < N; ++k)
      if (masters[k].fd >= 0) close(masters[k].fd);
    for (int fd : spare_ends) close(fd);
    spare_ends.clear();
    master_info = nullptr;
    num_masters = 0;
    sockfd = nullptr;
    pm_contact_getenv = saved_getenv;
    mp_hops = 1;
  }
  int run(std::string *err) {
    StderrCapture cap;
    int rc = pm_contact_spawn_connect(&st);
    *err = cap.finish();
    return rc;
  }
};

// The answers of the first daemon's spawn-and-connect, with what they give.
TEST_F(SpawnTest, AnswersRetriesAndPauses) {
  struct {
    const char *label;
    std::vector<int> script;
    bool rmlib;
    int rc;
    int calls;  // of the first daemon (the second one connects at once)
    std::vector<int> pauses;
    const char *message;
  } cases[] = {
      {"-3 counts an attempt: 410 after the third", {-3, -3, -3, -3}, false, -1, 3, {}, "4163-409"},
      {"-3 and -5 twice, then a descriptor", {-3, -5, 0}, false, 0, 3, {}, ""},
      {"pre-empted five times: 1 s twice, then 2 s", {-13, -13, -13, -13, -13, 0}, false, 0, 6, {1, 1, 2, 2, 2}, ""},
      {"-8 is repeated, but bounded", std::vector<int>(20, -8), false, -1, 9, {}, "4163-409"},
      {"another negative answer ends the contact", {-7}, false, -1, 1, {}, "4163-463"},
      {"one level under MP_RMLIB: the first failure ends it", {-13, 0}, true, -1, 1, {}, "4163-463"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    SetUp();
    connect_script.assign(c.script.begin(), c.script.end());
    if (c.rmlib) env["MP_RMLIB"] = "/some/libdkapi.so";
    std::string err;
    EXPECT_EQ(run(&err), c.rc) << err;
    int first_calls = c.rc == 0 ? connect_calls - 1 : connect_calls;
    EXPECT_EQ(first_calls, c.calls);
    EXPECT_EQ(pauses, c.pauses);
    if (*c.message) {
      EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    if (c.rc == 0) {
      EXPECT_EQ(connected[0] + connected[1], 2);
      EXPECT_EQ(sock_table[0], masters[0].fd);
      EXPECT_GE(masters[1].fd, 0);
    }
    TearDown();
  }
}

TEST_F(SpawnTest, AToldEndStopsThePreemptionLoop) {
  connect_script.assign(1000, -13);
  pm_spawn_pause = [](int) { pm_terminate = 1; };
  std::string err;
  EXPECT_EQ(run(&err), -1);
  EXPECT_LT(connect_calls, 3);
  pm_terminate = 0;
}

// The wait over socket pairs, each daemon's side holding a byte to read.
class SpawnReadyTest : public SpawnTest {
 protected:
  int fds[N];
  void SetUp() override {
    SpawnTest::SetUp();
    for (int k = 0; k < N; ++k) fds[k] = fake_connect(0, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  void TearDown() override {
    for (int fd : fds) close(fd);
    SpawnTest::TearDown();
  }
};

TEST_F(SpawnReadyTest, StepResults) {
  struct {
    const char *label;
    std::vector<int> writes, reads;
    int rc;
    std::vector<int> failed, pauses;
  } cases[] = {
      {"both steps of both daemons", {}, {}, 0, {0, 0}, {}},
      // A failed write step finishes the daemon (failed): no wait for the
      // budget, and the retry pass can take it up.
      {"a failed write step", {0, -2}, {}, -4, {0, 1}, {}},
      {"a pre-empted read step", {}, {-13, 1}, -4, {1, 0}, {2}},
      {"a failed read step", {}, {1, -9}, -4, {0, 1}, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    write_script.assign(c.writes.begin(), c.writes.end());
    read_script.assign(c.reads.begin(), c.reads.end());
    pauses.clear();
    int failed[N] = {7, 7};
    EXPECT_EQ(pm_spawn_ready_use_select(N, fds, nullptr, failed, 5000), c.rc);
    EXPECT_EQ(std::vector<int>(failed, failed + N), c.failed);
    EXPECT_EQ(pauses, c.pauses);
  }
}

TEST_F(SpawnReadyTest, ABudgetThatRunsOutGivesMinusOne) {
  read_never_done = true;
  int failed[N];
  EXPECT_EQ(pm_spawn_ready_use_select(N, fds, nullptr, failed, 100), -1);
}

// A tree under MP_RMLIB: the wait runs, its failed daemon is spawned again
// after the 5-second pause and does its steps; a wait that runs out ends
// the contact with 535.
TEST_F(SpawnTest, TreeUnderRmlibRunsTheWaitAndTheRetryPass) {
  mp_hops = 2;
  br_factor = N;
  int map[N] = {0, 1};
  tMap = map;
  env["MP_RMLIB"] = "/some/libdkapi.so";
  write_script = {0, -2};  // the second daemon's write step fails once
  std::string err;
  EXPECT_EQ(run(&err), 0) << err;
  EXPECT_EQ(connect_calls, 3);
  EXPECT_EQ(pauses, std::vector<int>{5});
  EXPECT_EQ(connected[1], 1);

  TearDown();
  SetUp();
  mp_hops = 2;
  br_factor = N;
  tMap = map;
  env["MP_RMLIB"] = "/some/libdkapi.so";
  env["MP_TIMEOUT"] = "1";
  read_never_done = true;
  EXPECT_EQ(run(&err), -1);
  EXPECT_NE(err.find("4163-603"), std::string::npos) << err;

  // MP_S_RMLIB_VER: no wait.
  TearDown();
  SetUp();
  mp_hops = 2;
  br_factor = N;
  tMap = map;
  env["MP_RMLIB"] = "/some/libdkapi.so";
  env["MP_S_RMLIB_VER"] = "1";
  read_never_done = true;
  EXPECT_EQ(run(&err), 0) << err;
}

}  // namespace
