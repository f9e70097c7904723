// The daemon's kept job environment, its queue to the parent, the end of
// its tasks on the way out, a tree daemon without tasks of its own and the
// error report of a suppressed message.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pm_jobd_jobenv.h"
#include "pm_jobd_loop.h"
#include "pm_jobd_start_block.h"
#include "pm_jobd_tasks.h"
#include "test_support.h"

namespace {

char *heap(const char *s) { return strdup(s); }

TEST(JobEnvironment, KeptApartFromTheProcess) {
  char *texts[] = {heap("TZ=/root-only/tz"), heap("A=1"), heap("A=2"), heap("NOEQUALS")};
  pm_job_env_take(texts, 4);
  EXPECT_STREQ(pm_job_getenv("TZ"), "/root-only/tz");
  EXPECT_STREQ(pm_job_getenv("A"), "1");  // the first text of a name, as getenv
  EXPECT_EQ(pm_job_getenv("NOEQUALS"), nullptr);
  EXPECT_EQ(pm_job_getenv("A=1"), nullptr);
  EXPECT_EQ(pm_job_getenv("T"), nullptr);
  pm_job_setenv("A", "3");
  pm_job_setenv("NEW", "x");
  EXPECT_STREQ(pm_job_getenv("A"), "3");
  EXPECT_STREQ(pm_job_getenv("NEW"), "x");
  std::vector<std::string> all;
  for (char **e = pm_job_environ(); *e != nullptr; e++) all.emplace_back(*e);
  EXPECT_EQ(all, (std::vector<std::string>{"TZ=/root-only/tz", "A=3", "A=2", "NOEQUALS", "NEW=x"}));
  // Nothing of it is in the process's own environment.
  EXPECT_EQ(getenv("TZ") == nullptr || strcmp(getenv("TZ"), "/root-only/tz") != 0, true);
  EXPECT_EQ(getenv("NEW"), nullptr);
  pm_job_env_take(nullptr, 0);
  EXPECT_EQ(pm_job_getenv("A"), nullptr);
  EXPECT_EQ(pm_job_environ()[0], nullptr);
}

// Reads every frame the peer end holds: "type:srce:dest:payload" each.
std::vector<std::string> frames_on(int fd) {
  std::vector<std::string> out;
  for (;;) {
    char *data = nullptr;
    int len = 0, type = 0, srce = 0, dest = 0;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) break;
    if (pm_SSM_read(fd, &data, &len, &type, &srce, &dest) != 0) break;
    out.push_back(std::to_string(type) + ":" + std::to_string(srce) + ":" + std::to_string(dest) + ":" +
                  std::string(data ? data : "", data ? strnlen(data, static_cast<size_t>(len)) : 0));
    free(data);
  }
  return out;
}

// The parent's end of the queue on a socket pair.
class ParentQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
    saved_ = jobd_parent_wfd;
    jobd_parent_wfd = sv_[0];
  }
  void TearDown() override {
    jobd_up_drain(100);
    jobd_parent_wfd = saved_;
    close(sv_[0]);
    close(sv_[1]);
  }
  int sv_[2] = {-1, -1};
  int saved_ = 2;
};

TEST_F(ParentQueue, FramesInOrderAndNeverBlocking) {
  int small = 4096;
  setsockopt(sv_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string piece(1000, 'p');
  // Far more than the socket takes: every call returns at once.
  for (int i = 0; i < 3000; i++) ASSERT_EQ(jobd_up_frame(piece.c_str(), 1001, SSM_STDOUT, i % 100, -1), 0);
  EXPECT_TRUE(jobd_up_pending());
  EXPECT_EQ(jobd_up_full(), 3000u * (1001 + SSM_HEADER_SIZE) > JOBD_UP_HIGH_WATER);
  int got = 0;
  for (int rounds = 0; rounds < 100000 && got < 3000; rounds++) {
    jobd_up_flush();
    char *data = nullptr;
    int len, type, srce, dest;
    struct pollfd p = {sv_[1], POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) continue;
    ASSERT_EQ(pm_SSM_read(sv_[1], &data, &len, &type, &srce, &dest), 0);
    EXPECT_EQ(srce, got % 100);
    EXPECT_EQ(len, 1001);
    free(data);
    got++;
  }
  EXPECT_EQ(got, 3000);
  EXPECT_FALSE(jobd_up_pending());
}

TEST_F(ParentQueue, SuppressedMessageSendsNothing) {
  open_test_catalog();
  setMessageBuffer(msgbuf, JOBD_MSGBUF_SIZE);
  jobdlog = 0;
  jobd_report_from(3, MSG_ERROR, 642, "first");
  // An informational message at the lowest message level is suppressed: it
  // must not resend the text of the error before it.
  unsigned saved = setMessageLevel_noX(MSG_ERROR);
  jobd_report_from(3, MSG_INFO, 656, "prog");
  setMessageLevel_noX(saved);
  std::vector<std::string> got = frames_on(sv_[1]);
  ASSERT_EQ(got.size(), 1u) << (got.size() > 1 ? got[1] : "");
  EXPECT_NE(got[0].find("first"), std::string::npos) << got[0];
}

// A tree daemon whose own task list is empty still passes the step's
// command to its children.
TEST_F(ParentQueue, TreeDaemonWithoutTasksRelaysTheCommand) {
  int child[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, child), 0);
  jobd_alloc_task_table(0);
  nprocs = 4;
  nextSpawn = 1;
  int map[1] = {2};
  int exited[1] = {0};
  tMap = map;
  master_exited = exited;
  std::vector<pm_master> masters(4);
  masters[2].taskid = 2;
  masters[2].fd = child[0];
  master_info = masters.data();
  mpmd = 0;
  command_read = 0;
  ASSERT_EQ(jobd_store_command("./step 2"), 0);
  EXPECT_EQ(command_read, 1);
  jobd_relay_command();
  std::vector<std::string> got = frames_on(child[1]);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::to_string(SSM_CMD_STR) + ":" + std::to_string(SSM_HOME_NODE) + ":2:./step 2");
  tMap = nullptr;
  master_exited = nullptr;
  master_info = nullptr;
  nextSpawn = 0;
  free(task_info);
  task_info = nullptr;
  close(child[0]);
  close(child[1]);
}

// Children in their own process groups, as forked tasks are.
pid_t group_leader(const char *what) {
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    if (strcmp(what, "exit") == 0) _exit(0);
    for (;;) pause();
  }
  setpgid(pid, pid);
  return pid;
}

TEST(EndingTasks, ForkedTasksEndAndReapedGroupsAreLeftAlone) {
  jobd_alloc_task_table(3);
  // Task 0 was forked but not yet set up; task 1 was set up; task 2 was
  // reaped, and its process id now leads another process's group.
  task_info[0].forked_pid = group_leader("wait");
  task_info[1].forked_pid = group_leader("wait");
  task_info[1].started = 1;
  pid_t stranger = group_leader("wait");
  task_info[2].forked_pid = stranger;
  task_info[2].started = 1;
  task_info[2].exited = 1;
  pid_t t0 = task_info[0].forked_pid, t1 = task_info[1].forked_pid;
  jobd_end_started_tasks();
  EXPECT_EQ(task_info[0].exited, 1);
  EXPECT_EQ(task_info[1].exited, 1);
  EXPECT_EQ(kill(t0, 0), -1);  // reaped: gone
  EXPECT_EQ(kill(t1, 0), -1);
  EXPECT_EQ(waitpid(stranger, nullptr, WNOHANG), 0) << "the stranger's group was signalled";
  // The signal rule itself refuses a reaped task.
  EXPECT_EQ(jobd_signal_task(2, SIGKILL), 0);
  EXPECT_EQ(waitpid(stranger, nullptr, WNOHANG), 0);
  kill(stranger, SIGKILL);
  waitpid(stranger, nullptr, 0);
  free(task_info);
  task_info = nullptr;
  num_tasks = 0;
}

}  // namespace
