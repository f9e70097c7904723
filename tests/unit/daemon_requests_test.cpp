// The daemon's answers to its tasks' requests, on real pipes: the global
// tables asked of jobrun once and served to the waiters in order, the
// resend and its exceptions, and the queue-pair records.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "pm_jobd_loop.h"
#include "pm_jobd_requests.h"

namespace {

struct Frame {
  int type = -1, srce = 0, dest = 0;
  std::string payload;
};

// Two tasks (ids 4 and 5) with their to-task pipes; the frames to the
// parent go to a pipe as well.
class Requests : public ::testing::Test {
 protected:
  void SetUp() override {
    jobd_alloc_task_table(2);
    for (int i = 0; i < 2; ++i) {
      task_info[i].taskid = 4 + i;
      ASSERT_EQ(pipe2(task_info[i].to_task_pipe, O_NONBLOCK), 0);
    }
    ASSERT_EQ(pipe2(parent_, O_NONBLOCK), 0);
    jobd_parent_wfd = parent_[1];
    nprocs = 2;
    nextSpawn = 0;
    last_signal = 0;
    mp_sync_QP = 1;
    jobd_requests_reset_for_tests();
  }
  void TearDown() override {
    for (int i = 0; i < 2; ++i) {
      close(task_info[i].to_task_pipe[0]);
      close(task_info[i].to_task_pipe[1]);
    }
    close(parent_[0]);
    close(parent_[1]);
    jobd_parent_wfd = 2;
  }
  // Sets the SSM_ globals to one frame.
  void frame(int type, const std::string &payload, int srce = 0, int dest = -2) {
    free(SSM_read_buf);
    SSM_read_buf = static_cast<char *>(malloc(payload.size() + 1));
    memcpy(SSM_read_buf, payload.data(), payload.size());
    SSM_read_buf[payload.size()] = '\0';
    SSM_byte = static_cast<int>(payload.size());
    SSM_type = type;
    SSM_srce = srce;
    SSM_dest = dest;
  }
  void from_task(int i, int type, const std::string &payload = "") {
    frame(type, payload, task_info[i].taskid);
    EXPECT_TRUE(jobd_task_request(i));
  }
  // The next frame on fd, or type -1 when nothing is there.
  static Frame next(int fd) {
    Frame f;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return f;
    char *data = nullptr;
    int len = 0;
    if (pm_SSM_read(fd, &data, &len, &f.type, &f.srce, &f.dest) != 0) f.type = -2;
    f.payload.assign(data != nullptr ? data : "", static_cast<size_t>(len));
    free(data);
    return f;
  }
  Frame to_parent() { return next(parent_[0]); }
  Frame to(int i) { return next(task_info[i].to_task_pipe[0]); }
  int parent_[2] = {-1, -1};
};

TEST_F(Requests, OneRequestToJobrunWaitersServedInOrderThenTheCopy) {
  from_task(1, SSM_MPI_GLOBAL_INFO);
  from_task(0, SSM_MPI_GLOBAL_INFO);
  Frame up = to_parent();
  EXPECT_EQ(up.type, SSM_MPI_GLOBAL_INFO);
  EXPECT_EQ(up.srce, 5);
  EXPECT_EQ(up.dest, SSM_HOME_NODE);
  EXPECT_EQ(up.payload, "");
  EXPECT_EQ(to_parent().type, -1) << "a second request went up";
  EXPECT_EQ(to(0).type, -1);
  std::string table("1;0,127.0.2.1,0;", 17);
  frame(SSM_MPI_GLOBAL_INFO, table, -1, 5);
  EXPECT_TRUE(jobd_parent_info());
  for (int i : {1, 0}) {
    Frame f = to(i);
    EXPECT_EQ(f.type, SSM_MPI_GLOBAL_INFO) << i;
    EXPECT_EQ(f.srce, SSM_HOME_NODE);
    EXPECT_EQ(f.dest, task_info[i].taskid);
    EXPECT_EQ(f.payload, table);
  }
  from_task(0, SSM_MPI_GLOBAL_INFO);
  EXPECT_EQ(to(0).payload, table) << "not answered from the copy";
  EXPECT_EQ(to_parent().type, -1);
  // After signal 15, and for a reaped task, nothing is written.
  last_signal = 15;
  from_task(0, SSM_MPI_GLOBAL_INFO);
  EXPECT_EQ(to(0).type, -1);
}

TEST_F(Requests, BinaryRequestAfterTheTextFormAsksForTheBinaryForm) {
  from_task(0, SSM_QMSG_GLOBAL_INFO);
  EXPECT_EQ(to_parent().type, SSM_QMSG_GLOBAL_INFO);
  frame(SSM_QMSG_GLOBAL_INFO, std::string("0;;;", 5), -1, 4);
  EXPECT_TRUE(jobd_parent_info());
  EXPECT_EQ(to(0).type, SSM_QMSG_GLOBAL_INFO);
  from_task(1, SSM_QMSG_GLOBAL_INFO_BIN);
  EXPECT_EQ(to(1).type, -1);
  EXPECT_EQ(to_parent().type, SSM_QMSG_GLOBAL_INFO_BIN);
  task_info[0].exited = 1;  // a reaped waiter gets nothing
  from_task(0, SSM_QMSG_GLOBAL_INFO);
  frame(SSM_QMSG_GLOBAL_INFO_BIN, std::string(1, '\0'), -1, 5);
  EXPECT_TRUE(jobd_parent_info());
  Frame f = to(1);
  EXPECT_EQ(f.type, SSM_QMSG_GLOBAL_INFO_BIN);
  EXPECT_EQ(f.payload, std::string(1, '\0'));
  EXPECT_EQ(to(0).type, -1);
}

TEST_F(Requests, ATaskAskingAgainBeforeTheAnswerIsServedPerForm) {
  // The text form, the binary form and the binary form again, all before
  // jobrun answered: one request per form, one answer per form.
  from_task(0, SSM_MPI_GLOBAL_INFO);
  from_task(0, SSM_MPI_GLOBAL_INFO_BIN);
  from_task(0, SSM_MPI_GLOBAL_INFO_BIN);
  EXPECT_EQ(to_parent().type, SSM_MPI_GLOBAL_INFO);
  EXPECT_EQ(to_parent().type, SSM_MPI_GLOBAL_INFO_BIN);
  EXPECT_EQ(to_parent().type, -1);
  std::string text("1;0,127.0.2.1,0;", 17), bin("\1\0\x7f\0\2\1\0", 7);
  frame(SSM_MPI_GLOBAL_INFO, text, -1, 4);
  EXPECT_TRUE(jobd_parent_info());
  EXPECT_EQ(to(0).payload, text);
  EXPECT_EQ(to(0).type, -1) << "the binary waiter got the text form";
  frame(SSM_MPI_GLOBAL_INFO_BIN, bin, -1, 4);
  EXPECT_TRUE(jobd_parent_info());
  Frame f = to(0);
  EXPECT_EQ(f.type, SSM_MPI_GLOBAL_INFO_BIN);
  EXPECT_EQ(f.payload, bin);
  EXPECT_EQ(to(0).type, -1);
}

TEST_F(Requests, ATextRequestAnsweredInTheBinaryFormServesItsWaiters) {
  // jobrun answers in the binary form once any task of the job asked for it.
  from_task(1, SSM_QMSG_GLOBAL_INFO);
  from_task(0, SSM_QMSG_GLOBAL_INFO);
  EXPECT_EQ(to_parent().srce, 5);
  frame(SSM_QMSG_GLOBAL_INFO_BIN, std::string(1, '\0'), -1, 5);
  EXPECT_TRUE(jobd_parent_info());
  for (int i : {1, 0}) EXPECT_EQ(to(i).type, SSM_QMSG_GLOBAL_INFO_BIN) << i;
  // A table for another daemon's task, of a form nobody here waits for,
  // serves no text waiter whose own answer is still to come.
  from_task(0, SSM_MPI_GLOBAL_INFO);
  frame(SSM_MPI_GLOBAL_INFO_BIN, std::string(1, '\0'), -1, 9);
  EXPECT_TRUE(jobd_parent_info());
  EXPECT_EQ(to(0).type, -1);
  frame(SSM_MPI_GLOBAL_INFO_BIN, std::string(1, '\0'), -1, 4);
  EXPECT_TRUE(jobd_parent_info());
  EXPECT_EQ(to(0).type, SSM_MPI_GLOBAL_INFO_BIN);
}

TEST_F(Requests, ResendAndItsExceptions) {
  struct Case {
    const char *what;
    std::string payload;
    int exited, signal;
    int want_type;  // -1: nothing written
  } cases[] = {
      {"empty", "", 0, 0, -1},
      {"type 50", std::string(1, 50) + "abc", 0, 0, 50},
      {"type 88", std::string(1, 88) + "abc", 0, 0, 88},
      {"type 88, reaped", std::string(1, 88) + "abc", 1, 0, -1},
      {"type 97 after signal 15", std::string(1, 97) + "x", 0, 15, -1},
      {"type 76, reaped", std::string(1, 76), 1, 0, -1},
      {"type 50, reaped", std::string(1, 50) + "abc", 1, 0, 50},
      {"type 50 after signal 15", std::string(1, 50), 0, 15, 50},
  };
  for (const Case &c : cases) {
    task_info[0].exited = c.exited;
    last_signal = c.signal;
    from_task(0, SSM_RESEND, c.payload);
    Frame f = to(0);
    EXPECT_EQ(f.type, c.want_type) << c.what;
    if (c.want_type >= 0) {
      EXPECT_EQ(f.payload, c.payload.substr(1)) << c.what;
      EXPECT_EQ(f.srce, SSM_HOME_NODE) << c.what;
    }
  }
}

TEST_F(Requests, QueuePairRecordsWaitersAndCompleteData) {
  std::string data = std::string("7;2;") + std::string("\0\0\1\0a\1\0\1\0b", 10);
  // Without records the data is jobrun's answer to one task: routed.
  ib_instances = 0;
  frame(SSM_QV_INFO, data, -1, 4);
  EXPECT_FALSE(jobd_parent_info());
  ib_instances = 2;
  inst_data = static_cast<jobd_inst_data *>(calloc(2, sizeof(jobd_inst_data)));
  for (int r = 0; r < 2; ++r) {
    inst_data[r].handle = -1;
    inst_data[r].waiters = static_cast<int *>(malloc(2 * sizeof(int)));
    inst_data[r].room = 2;
  }
  from_task(1, SSM_QV_INFO_REQUEST, "7:-1\n");
  from_task(0, SSM_QV_INFO_REQUEST, "7:-1\n");
  EXPECT_EQ(to(1).type, -1);
  frame(SSM_QV_INFO, data, -1, SSM_BROADCAST);
  EXPECT_TRUE(jobd_parent_info());
  for (int i : {1, 0}) {
    Frame f = to(i);
    EXPECT_EQ(f.type, SSM_QV_INFO) << i;
    EXPECT_EQ(f.payload, data) << i;
  }
  // Complete data answer a later request at once; a renewal is served as
  // SSM_QV_INFO.
  from_task(1, SSM_QV_INFO_REQUEST, "7:0\n");
  EXPECT_EQ(to(1).payload, data);
  std::string renewed = std::string("7;2;") + std::string("\0\0\1\0c\1\0\1\0d", 10);
  frame(SSM_INFO_REINIT, renewed, -1, SSM_BROADCAST);
  EXPECT_TRUE(jobd_parent_info());
  from_task(0, SSM_QV_INFO_REQUEST, "7:-1\n");
  Frame f = to(0);
  EXPECT_EQ(f.type, SSM_QV_INFO);
  EXPECT_EQ(f.payload, renewed);
  // With mp_sync_QP off, a request to the daemon is dropped.
  mp_sync_QP = 0;
  from_task(0, SSM_QV_INFO_REQUEST, "7:-1\n");
  EXPECT_EQ(to(0).type, -1);
}

}  // namespace
