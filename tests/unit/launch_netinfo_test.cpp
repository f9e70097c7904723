// The launcher's network information handlers with a captured writer: UDP
// address texts, the global window tables, handle data with and without
// MP_SYNC_QP, host names, and the numbers from tasks that must be checked.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "pm_common.h"
#include "pm_common_options.h"
#include "pm_contact_setup.h"
#include "pm_respond.h"
#include "pm_respond_netinfo.h"
#include "pm_respond_netinfo_int.h"
#include "test_support.h"

namespace {

// One message as a handler handed it to the writer. The broadcast writer gets no descriptor or
// source, so capture_broadcast fills in -1 for both.
struct Frame {
  int fd, type, srce, dest;
  std::string payload;
};
std::vector<Frame> sent;      // answers to one task
std::vector<Frame> spread;    // broadcasts
// Both capture functions return this: 0 is success, and a test sets another value to make sending
// fail. The message is recorded in either case.
int write_result = 0;

// The payload is copied, since the handler may free or reuse its buffer after the call. Taking the
// length from len keeps zero bytes inside the data, and a null pointer is replaced by an empty
// text for messages without data.
int capture_write(int fd, const void *data, int len, int type, int srce, int dest) {
  sent.push_back({fd, type, srce, dest, std::string(static_cast<const char *>(data ? data : ""), len)});
  return write_result;
}
int capture_broadcast(const void *data, int len, int type) {
  spread.push_back({-1, type, -1, SSM_BROADCAST, std::string(static_cast<const char *>(data ? data : ""), len)});
  return write_result;
}

// Builds one entry of a handle answer: the task and the data length as 16-bit numbers in the
// machine's own byte order, then the data. For example, item(2, "abc") has 2 + 2 + 3 = 7 bytes.
std::string item(int task, const std::string &data) {
  std::string out;
  int16_t t = static_cast<int16_t>(task), n = static_cast<int16_t>(data.size());
  out.append(reinterpret_cast<const char *>(&t), 2);
  out.append(reinterpret_cast<const char *>(&n), 2);
  return out + data;
}

// The handlers send through two function pointers, which SetUp points at the capture functions. A
// test feeds messages in with req() and looks at what was recorded in sent and spread, so no
// sockets are needed.
class NetInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    open_test_catalog();
    pm_netinfo_write = capture_write;
    pm_netinfo_broadcast = capture_broadcast;
    write_result = 0;
    sent.clear();
    spread.clear();
    tasks(4);
    mp_sync_qp = 0;
    ib_instances = 0;
    pm_netinfo_reset_for_tests();
  }
  // The pointers go back to the real functions, so code that runs afterwards does not send into
  // the capture vectors.
  void TearDown() override {
    pm_netinfo_write = pm_SSM_write;
    pm_netinfo_broadcast = pm_respond_broadcast;
    pm_netinfo_reset_for_tests();
    release();
  }
  void tasks(int n) {
    // The old tables must go before mp_procs changes, because release() uses that count to find
    // each task's adapters.
    release();
    mp_procs = n;
    nodes = static_cast<pm_node *>(calloc(static_cast<size_t>(n), sizeof(pm_node)));
    // calloc leaves each task with no adapters and an instance count of 0, which release() and the
    // table tests count on.
    state_mask = static_cast<int *>(calloc(static_cast<size_t>(n), sizeof(int)));
    for (int t = 0; t < n; ++t) {
      snprintf(nodes[t].name, sizeof nodes[t].name, "node%d", t + 1);
      state_mask[t] = 1;
    }
  }
  // The early return makes a second call do nothing, since the pointers are set to null at the
  // end. Tasks without adapters hold a null pointer, which free accepts.
  void release() {
    if (nodes == nullptr) return;
    for (int t = 0; t < mp_procs; ++t) free(nodes[t].mpi_adapters);
    free(nodes);
    free(state_mask);
    nodes = nullptr;
    state_mask = nullptr;
  }
  // Turns on MP_SYNC_QP with room for the given number of handles. Both settings must be in place
  // before pm_netinfo_step_begin is called.
  void sync(int instances) {
    mp_sync_qp = 1;
    ib_instances = instances;
    pm_netinfo_step_begin();
  }
  // The descriptor and host name are the same for all tasks; src alone says who is asking. The
  // payload's length does not count a closing zero byte.
  int req(int type, int src, const std::string &payload) {
    return pm_netinfo_request(7, "node1", type, src, payload.data(), static_cast<int>(payload.size()));
  }
  // The payload of the last answer to one task, which must be of type.
  std::string answer(int type) {
    EXPECT_FALSE(sent.empty());
    // EXPECT does not leave the function, and calling back() on an empty vector is undefined.
    if (sent.empty()) return "";
    EXPECT_EQ(sent.back().type, type);
    return sent.back().payload;
  }
};

// A request names an instance and a task, with -1 for all tasks. The answer is the instance, a
// count, then a task and text for each entry. An instance nobody has published still gets an
// answer with count 0, as do tasks that are out of range or have not published.
TEST_F(NetInfo, UdpAnswersForOneTaskAndForAll) {
  ASSERT_EQ(req(SSM_UDP_INFO_REQUEST, 0, "5:-1\n"), 0);
  EXPECT_EQ(answer(SSM_UDP_INFO), "5;0;");
  EXPECT_EQ(sent.back().fd, 7);
  EXPECT_EQ(sent.back().srce, SSM_HOME_NODE);
  EXPECT_EQ(sent.back().dest, 0);
  const char *texts[] = {"a", "b", "c", "d"};
  // Task 3 does not publish yet, so the table is incomplete and the request for it must give count
  // 0.
  for (int t = 0; t < 3; ++t) ASSERT_EQ(req(SSM_TASK_INIT_DATA, t, std::string("1:") + texts[t]), 0);
  struct Case {
    const char *request, *want;
  } three[] = {{"1:-1\n", "1;3;0:a;1:b;2:c;"}, {"1:2\n", "1;1;2:c;"}, {"1:3\n", "1;0;"}, {"1:99\n", "1;0;"},
               {"1:-7\n", "1;0;"}};
  for (const Case &c : three) {
    ASSERT_EQ(req(SSM_UDP_INFO_REQUEST, 3, c.request), 0);
    EXPECT_EQ(answer(SSM_UDP_INFO), c.want) << c.request;
  }
  // With the fourth text the instance is complete, and from here two equal requests must give
  // equal answers.
  ASSERT_EQ(req(SSM_TASK_INIT_DATA, 3, "1:d"), 0);
  for (int k = 0; k < 2; ++k) {  // built, then from the saved copy
    ASSERT_EQ(req(SSM_UDP_INFO_REQUEST, 0, "1:-1\n"), 0);
    EXPECT_EQ(answer(SSM_UDP_INFO), "1;4;0:a;1:b;2:c;3:d;");
  }
}

// The count goes up with each message and not with each task: three messages give 3, while the
// answer lists two entries, with y in place of x.
TEST_F(NetInfo, UdpTextPublishedTwiceCountsTwice) {
  ASSERT_EQ(req(SSM_TASK_INIT_DATA, 0, "2:x"), 0);
  ASSERT_EQ(req(SSM_TASK_INIT_DATA, 0, "2:y"), 0);
  ASSERT_EQ(req(SSM_TASK_INIT_DATA, 1, "2:z"), 0);
  ASSERT_EQ(req(SSM_UDP_INFO_REQUEST, 1, "2:-1\n"), 0);
  EXPECT_EQ(answer(SSM_UDP_INFO), "2;3;0:y;1:z;");
}

TEST_F(NetInfo, UdpTableWithoutRoomEndsTheLoopWith589) {
  // Task 0 alone takes up every instance. What runs out is room for instances, not for tasks,
  // which the last check shows by adding task 1 to instance 3.
  for (int i = 0; i < PM_UDP_MAX_INSTANCES; ++i) ASSERT_EQ(req(SSM_TASK_INIT_DATA, 0, std::to_string(i) + ":t"), 0);
  StderrCapture err;
  EXPECT_EQ(req(SSM_TASK_INIT_DATA, 0, "999:t"), 1);
  EXPECT_NE(err.finish().find("4163-657"), std::string::npos);
  // A known instance still has room.
  EXPECT_EQ(req(SSM_TASK_INIT_DATA, 1, "3:u"), 0);
}

// Two tasks with two instances each; the second task's second adapter has
// network number -3.
class WindowTables : public NetInfo {
 protected:
  void SetUp() override {
    NetInfo::SetUp();
    // This replaces the four tasks made by the base class. The adapters added below are freed by
    // release() in the inherited TearDown.
    tasks(2);
    const char *addr[2][2] = {{"10.0.0.1", "10.0.0.2"}, {"10.0.1.1", "10.0.1.2"}};
    int netid[2][2] = {{0, 1}, {2, -3}};
    for (int t = 0; t < 2; ++t) {
      nodes[t].mpi_instances = 2;
      nodes[t].mpi_adapters = static_cast<adapter *>(calloc(2, sizeof(adapter)));
      for (int i = 0; i < 2; ++i) {
        adapter &a = nodes[t].mpi_adapters[i];
        snprintf(a.addr, sizeof a.addr, "%s", addr[t][i]);
        // The windows are 256 and 257 for task 0, and 266 and 267 for task 1. All lie above 255,
        // so the binary table, which has one byte for them, shows just the low byte: 266 is 0x10a
        // and becomes 0x0a.
        a.window = 0x100 + 10 * t + i;
        a.netid = netid[t][i];
      }
    }
  }
};

TEST_F(WindowTables, BinaryAndTextFormsOfTheMpiTable) {
  ASSERT_EQ(req(SSM_MPI_GLOBAL_INFO_BIN, 1, ""), 0);
  // One byte for the instance count, then six for each adapter: low byte of the window, four
  // address bytes, network number. That makes 1 + 2 * 2 * 6 = 25. The network number -3 is stored
  // as 0x83, the value 3 with the top bit set.
  const unsigned char want[25] = {2,                          //
                                  0x00, 10, 0, 0, 1, 0,       // task 0
                                  0x01, 10, 0, 0, 2, 1,       //
                                  0x0a, 10, 0, 1, 1, 2,       // task 1
                                  0x0b, 10, 0, 1, 2, 0x83};
  std::string bin = answer(SSM_MPI_GLOBAL_INFO_BIN);
  // The size must be right before memcmp reads 25 bytes.
  ASSERT_EQ(bin.size(), 25u);
  EXPECT_EQ(memcmp(bin.data(), want, 25), 0);
  EXPECT_EQ(sent.back().dest, 1);
  int n = 0;
  // The arguments ask for the first layer in text form. The length in n includes the closing zero
  // byte, and the caller has to free the buffer.
  char *text = pm_netinfo_build_table(0, false, &n);
  EXPECT_EQ(std::string(text, static_cast<size_t>(n)),
            std::string("2;256,10.0.0.1,0:257,10.0.0.2,1;266,10.0.1.1,2:267,10.0.1.2,-3;") + '\0');
  free(text);
}

TEST_F(WindowTables, TheFirstBinaryRequestSwitchesTheLayerForTheRun) {
  ASSERT_EQ(req(SSM_MPI_GLOBAL_INFO, 0, ""), 0);
  EXPECT_EQ(answer(SSM_MPI_GLOBAL_INFO).back(), '\0');
  ASSERT_EQ(req(SSM_MPI_GLOBAL_INFO_BIN, 0, ""), 0);
  // This asks for the text form, yet the answer must be the binary one, because another task has
  // already asked for that.
  ASSERT_EQ(req(SSM_MPI_GLOBAL_INFO, 1, ""), 0);
  EXPECT_EQ(answer(SSM_MPI_GLOBAL_INFO_BIN).size(), 25u);
  // The second layer has no instances: N is 0.
  ASSERT_EQ(req(SSM_QMSG_GLOBAL_INFO, 0, ""), 0);
  // Two tasks without adapters leave two empty parts, each ended by a semicolon. The answer is
  // still text, so the switch above changed only the first layer.
  EXPECT_EQ(answer(SSM_QMSG_GLOBAL_INFO), std::string("0;;;") + '\0');
}

// The instance count in the table is task 0's, so the size stays 25. Task 1's second entry starts
// at 1 + 3 * 6 = 19 and must be six zero bytes, although its adapter array still holds data there.
TEST_F(WindowTables, ATaskWithFewerInstancesThanTaskZeroGetsZeros) {
  nodes[1].mpi_instances = 1;
  ASSERT_EQ(req(SSM_MPI_GLOBAL_INFO_BIN, 0, ""), 0);
  std::string bin = answer(SSM_MPI_GLOBAL_INFO_BIN);
  ASSERT_EQ(bin.size(), 25u);
  EXPECT_EQ(bin.substr(19), std::string(6, '\0'));
}

TEST_F(WindowTables, UsInfoTimesLinesOnStandardError) {
  setenv("MP_S_US_INFO_TIMES", "1", 1);
  StderrCapture err;
  ASSERT_EQ(req(SSM_QMSG_GLOBAL_INFO, 1, ""), 0);
  std::string text = err.finish();
  // Unset before the checks, so the variable does not reach later tests.
  unsetenv("MP_S_US_INFO_TIMES");
  EXPECT_NE(text.find(": JOBRUN received qmsg US_INFO request from task 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find(": JOBRUN sending qmsg US_INFO response to task 1\n"), std::string::npos) << text;
}

// The handler returns 1 whatever the writer's own error number was; the number 32 does not come
// through.
TEST_F(WindowTables, FailedSendGives164) {
  write_result = 32;
  StderrCapture err;
  EXPECT_EQ(req(SSM_MPI_GLOBAL_INFO, 0, ""), 1);
  std::string text = err.finish();
  EXPECT_NE(text.find("4163-163"), std::string::npos) << text;
  EXPECT_NE(text.find("SSM_MPI_GLOBAL_INFO answer"), std::string::npos) << text;
}

// Data arrive as handle, length and bytes. A handle nobody has sent gets an empty answer, but a
// known handle with no entry for the wanted task gets one with count 0. Entries are listed by task
// number, although task 2 sent first.
TEST_F(NetInfo, HandleDataWithoutSyncQp) {
  ASSERT_EQ(req(SSM_QV_INFO_REQUEST, 0, "7:-1\n"), 0);
  EXPECT_EQ(answer(SSM_QV_INFO), "");
  ASSERT_EQ(req(SSM_INFO_RESPONSE, 2, "7:3:abc"), 0);
  ASSERT_EQ(req(SSM_INFO_RESPONSE, 0, "7:2:xy"), 0);
  ASSERT_EQ(req(SSM_INFO_RESPONSE, 0, "7:1:z"), 0);  // replaces, not counted again
  struct Case {
    const char *request;
    std::string want;
  } cases[] = {{"7:-1\n", "7;2;" + item(0, "z") + item(2, "abc")},
               {"7:2\n", "7;1;" + item(2, "abc")},
               {"7:1\n", "7;0;"},
               {"7:4000\n", "7;0;"}};
  for (const Case &c : cases) {
    ASSERT_EQ(req(SSM_QV_INFO_REQUEST, 1, c.request), 0);
    EXPECT_EQ(answer(SSM_QV_INFO), c.want) << c.request;
  }
  // Without MP_SYNC_QP a renewal is accepted, but nothing is broadcast.
  EXPECT_EQ(req(SSM_INFO_REINIT, 1, "7:1:q"), 0);
  EXPECT_TRUE(spread.empty());
  // A task whose mask is 0 has its handle data turned down with -1, not with the 1 that bad
  // numbers give.
  state_mask[3] = 0;
  EXPECT_EQ(req(SSM_INFO_RESPONSE, 3, "7:1:q"), -1);
  pm_info_clear();
  ASSERT_EQ(req(SSM_QV_INFO_REQUEST, 1, "7:-1\n"), 0);
  EXPECT_EQ(answer(SSM_QV_INFO), "");
}

// Nothing is sent until all four tasks have sent data for the handle; then one broadcast carries
// the whole entry. Task 0's second message does not count as a further task, so the entry is
// complete only when task 1 arrives.
TEST_F(NetInfo, SyncQpSendsOneCompleteEntryInArrivalOrder) {
  sync(2);
  const int order[] = {2, 0, 0, 3};  // task 0 twice: one item
  for (int t : order) ASSERT_EQ(req(SSM_INFO_RESPONSE, t, "7:2:d" + std::to_string(t)), 0);
  EXPECT_TRUE(spread.empty());
  ASSERT_EQ(req(SSM_INFO_RESPONSE, 1, "7:2:d1"), 0);
  ASSERT_EQ(spread.size(), 1u);
  EXPECT_EQ(spread[0].type, SSM_QV_INFO);
  EXPECT_EQ(spread[0].payload, "7;4;" + item(2, "d2") + item(0, "d0") + item(3, "d3") + item(1, "d1"));
  EXPECT_TRUE(sent.empty());
  // A renewal replaces task 3's item and goes to all tasks.
  ASSERT_EQ(req(SSM_INFO_REINIT, 3, "7:1:n"), 0);
  ASSERT_EQ(spread.size(), 2u);
  EXPECT_EQ(spread[1].type, SSM_INFO_REINIT);
  // The renewed item keeps its third place, so the arrival order stays as it was.
  EXPECT_EQ(spread[1].payload, "7;4;" + item(2, "d2") + item(0, "d0") + item(3, "n") + item(1, "d1"));
}

TEST_F(NetInfo, SyncQpFailuresEndTheLoopWith618Or616) {
  // The first row has room for three handles, so its refusal can come only from the handle being
  // unknown. The second has room for two, and both are taken.
  struct Case {
    const char *what;
    int type, src;
    const char *payload;
    int instances;
    const char *id;
  } cases[] = {
      {"renewal of an unknown handle", SSM_INFO_REINIT, 0, "9:1:x", 3, "4163-686"},
      {"a third handle with room for two", SSM_INFO_RESPONSE, 0, "3:1:x", 2, "4163-686"},
      {"a request that reaches the launcher", SSM_QV_INFO_REQUEST, 0, "1:-1\n", 2, "4163-684"},
  };
  for (const Case &c : cases) {
    SetUp();
    sync(c.instances);
    // Only task 1 sends, so the two handles take up their room without being complete.
    ASSERT_EQ(req(SSM_INFO_RESPONSE, 1, "1:1:a"), 0);
    ASSERT_EQ(req(SSM_INFO_RESPONSE, 1, "2:1:a"), 0);
    StderrCapture err;
    EXPECT_EQ(req(c.type, c.src, c.payload), 1) << c.what;
    std::string text = err.finish();
    EXPECT_NE(text.find(c.id), std::string::npos) << c.what << ": " << text;
  }
  SetUp();
  sync(0);
  EXPECT_EQ(req(SSM_INFO_RESPONSE, 0, "1:1:a"), 1) << "MP_SYNC_QP without IB_INSTANCES";
}

// The length in the payload must match the bytes that follow: 9 with three bytes is refused, with
// and without MP_SYNC_QP. So are a negative length, missing fields, a handle that is no number and
// an empty payload.
TEST_F(NetInfo, BadNumbersFromTasksAreRefused) {
  struct Case {
    bool sync;
    const char *payload;
  } cases[] = {{false, "7:9:abc"},   {true, "7:9:abc"}, {false, "7:-1:"},
               {false, "7"},         {false, "x:1:a"},  {true, ""}};
  for (const Case &c : cases) {
    SetUp();
    if (c.sync) sync(2);
    StderrCapture err;
    EXPECT_EQ(req(SSM_INFO_RESPONSE, 0, c.payload), 1) << c.payload;
    EXPECT_NE(err.finish().find("4163-619"), std::string::npos) << c.payload;
  }
  SetUp();
  std::string big = "7:40000:" + std::string(40000, 'x');
  EXPECT_EQ(req(SSM_INFO_RESPONSE, 0, big), 1) << "longer than the 16-bit length field";
  // 32767 is the largest value of the signed 16-bit length in an item, so this size is the last
  // that is accepted.
  std::string most = "7:32767:" + std::string(32767, 'x');
  EXPECT_EQ(req(SSM_INFO_RESPONSE, 0, most), 0);
  // Malformed requests are answered, never left waiting.
  ASSERT_EQ(req(SSM_UDP_INFO_REQUEST, 0, "junk"), 0);
  EXPECT_EQ(answer(SSM_UDP_INFO), "-1;0;");
  ASSERT_EQ(req(SSM_TASK_INIT_DATA, 1, "5:addr"), 0);
  ASSERT_EQ(req(SSM_UDP_INFO_REQUEST, 0, "5:"), 0);
  EXPECT_EQ(answer(SSM_UDP_INFO), "5;0;") << "an instance without a task is not read as its answer";
  ASSERT_EQ(req(SSM_QV_INFO_REQUEST, 0, "junk"), 0);
  EXPECT_EQ(answer(SSM_QV_INFO), "");
}

TEST_F(NetInfo, HostNameOfTheTaskWithItsNul) {
  // Task numbers start at 0 and host names at 1, so task 5 is on node6. The test needs more than
  // the usual four tasks to have one.
  tasks(6);
  ASSERT_EQ(req(SSM_HOST_NAME, 5, "ignored"), 0);
  EXPECT_EQ(answer(SSM_HOST_NAME), std::string("node6") + '\0');
  EXPECT_EQ(sent.back().dest, 5);
  write_result = 104;
  // Here the writer's result is handed back unchanged, unlike in the table, UDP and handle
  // answers, which turn it into 1.
  EXPECT_EQ(req(SSM_HOST_NAME, 5, ""), 104);
}

// Both requests are for unknown numbers, so even an answer without entries must report a failed
// send. The two message numbers tell which kind of answer was lost.
TEST_F(NetInfo, FailedUdpAndHandleAnswersEndTheLoop) {
  write_result = 32;
  StderrCapture err;
  EXPECT_EQ(req(SSM_UDP_INFO_REQUEST, 0, "1:-1\n"), 1);
  EXPECT_EQ(req(SSM_QV_INFO_REQUEST, 0, "1:-1\n"), 1);
  std::string text = err.finish();
  EXPECT_NE(text.find("4163-657"), std::string::npos) << text;
  EXPECT_NE(text.find("4163-684"), std::string::npos) << text;
}

}  // namespace
