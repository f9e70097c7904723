// The daemon's fan-out records: the tree segments of its subtree, the task
// list and the TASK_ENV items.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "pm_contact.h"
#include "pm_jobd.h"
#include "pm_jobd_fanout.h"
#include "pm_jobd_start_block.h"
#include "pm_jobd_tasks.h"
#include "test_support.h"

namespace {

// A segment of daemon id at level hop with below daemons under it, one
// task (its own id) and one TASK_ENV item.  The address is 127.0.2.(id+1).
std::string seg(int hop, int id, int below) {
  // For example, seg(1, 0, 2) gives "1!0!102007f!2!1:0*TASK_ENV 0:1 A=0 ". The address word holds
  // its first byte lowest, so id + 1 goes into the top byte. The final blank belongs to the text,
  // since it ends the TASK_ENV item.
  char buf[128];
  snprintf(buf, sizeof buf, "%d!%d!%x!%d!1:%d*TASK_ENV %d:1 A=%d ", hop, id, 0x0002007fu | ((id + 1u) << 24), below,
           id, id, id);
  return buf;
}

// One row of the segments table. A result of zero or more is the number of children, and a
// negative one is the refusal code. The children and branches are compared only when the text is
// accepted.
struct TreeCase {
  const char *name;
  int br;
  std::string text;
  int result;
  std::vector<int> children;         // tMap
  std::vector<std::string> branches;  // bptr, after the header
};

class DaemonTree : public ::testing::Test {
 protected:
  // Sets the globals that the parser works from. With my_taskid 0 the first segment must be that
  // of daemon 0, and with nprocs 16 the id 16 is the first one outside the job. Each test sets
  // br_factor itself.
  void SetUp() override {
    open_test_catalog();
    setMessageBuffer(msgbuf, JOBD_MSGBUF_SIZE);
    isFamily = AF_INET;
    my_taskid = 0;
    nprocs = 16;
    mp_hops = 2;
    job_type = 0;
    jobdlog = 0;
  }
};

// In the row with three levels, the six daemons below 0 are split between two branches of three
// segments. Child 1 gets daemons 2 and 3, and child 4 gets 5 and 6, so tMap holds 1 and 4 rather
// than consecutive ids. Each refused row breaks one rule of the text and names the code it must
// give.
TEST_F(DaemonTree, SegmentsTable) {
  const std::string g = "+";
  const TreeCase cases[] = {
      {"leaf", 4, seg(2, 0, 0), 0, {}, {}},
      {"two levels, first branch of ten daemons", 4, seg(1, 0, 2) + g + seg(2, 1, 0) + g + seg(2, 2, 0), 2, {1, 2},
       {seg(2, 1, 0), seg(2, 2, 0)}},
      {"three levels, br 2", 2,
       seg(1, 0, 6) + g + seg(2, 1, 2) + g + seg(3, 2, 0) + g + seg(3, 3, 0) + g + seg(2, 4, 2) + g + seg(3, 5, 0) +
           g + seg(3, 6, 0),
       2, {1, 4},
       {seg(2, 1, 2) + g + seg(3, 2, 0) + g + seg(3, 3, 0), seg(2, 4, 2) + g + seg(3, 5, 0) + g + seg(3, 6, 0)}},
      {"ends with +", 4, seg(1, 0, 1) + g, -1, {}, {}},
      {"another task id", 4, seg(1, 3, 0), -2, {}, {}},
      {"empty segment", 4, seg(1, 0, 2) + g + g + seg(2, 2, 0), -3, {}, {}},
      {"second child missing", 4, seg(1, 0, 2) + g + seg(2, 1, 0), -3, {}, {}},
      {"child with daemons below ends the text", 4, seg(1, 0, 1) + g + seg(2, 1, 1), -4, {}, {}},
      {"level skipped", 4, seg(1, 0, 1) + g + seg(3, 1, 0), -5, {}, {}},
      {"below without segments", 4, seg(1, 0, 2), -6, {}, {}},
      {"branching factor 1", 1, seg(1, 0, 1) + g + seg(2, 1, 0), -7, {}, {}},
      {"child not a task of the job", 4, seg(1, 0, 1) + g + seg(2, 16, 0), -7, {}, {}},
      {"child named twice", 4, seg(1, 0, 2) + g + seg(2, 1, 0) + g + seg(2, 1, 0), -7, {}, {}},
      {"child is this daemon", 4, seg(1, 0, 1) + g + seg(2, 0, 0), -7, {}, {}},
      {"segments after the subtree are not read", 2, seg(1, 0, 1) + g + seg(2, 1, 0) + g + seg(2, 2, 0), 1, {1},
       {seg(2, 1, 0)}},
      {"fewer children than the daemons announced", 2, seg(1, 0, 3) + g + seg(2, 1, 0) + g + seg(2, 2, 0), -7, {}, {}},
      {"fewer segments than the child needs", 4, seg(1, 0, 2) + g + seg(2, 1, 3) + g + seg(3, 2, 0), -7, {}, {}},
  };
  for (const TreeCase &c : cases) {
    br_factor = c.br;
    // Starts as null for each row, so the free on the refused path is harmless if the call stored
    // nothing.
    char *own = nullptr;
    int rc = parse_svr_task_info_str(c.text.c_str(), &own);
    EXPECT_EQ(rc, c.result) << c.name;
    if (rc < 0) {
      free(own);
      continue;
    }
    ASSERT_NE(own, nullptr) << c.name;
    // The daemon's own part comes back without the tree fields, and the asterisk between task list
    // and items has become a newline.
    EXPECT_EQ(std::string(own), "1:0\nTASK_ENV 0:1 A=0 ") << c.name;
    free(own);
    // Every branch text starts with a header that carries the row's branching factor, such as
    // "TASKS 2!4!0+" for 4. The segments after it must be passed on unchanged.
    std::string head = "TASKS 2!" + std::to_string(c.br) + "!0+";
    for (size_t i = 0; i < c.children.size(); i++) {
      // tMap and bptr run in parallel: entry i of one names the child that entry i of the other is
      // meant for.
      EXPECT_EQ(tMap[i], c.children[i]) << c.name;
      EXPECT_EQ(std::string(bptr[i]), head + c.branches[i]) << c.name;
    }
  }
}

TEST_F(DaemonTree, AddressWordGivesTheBytesInOrder) {
  br_factor = 2;
  // The word 302010a is 0x0302010a. Taken from its lowest byte up, it gives 0a 01 02 03, which is
  // 10.1.2.3.
  std::string text = seg(1, 0, 1) + "+2!1!302010a!0!1:1*TASK_ENV 1:1 A=1 ";
  char *own = nullptr;
  ASSERT_EQ(parse_svr_task_info_str(text.c_str(), &own), 1);
  free(own);
  const unsigned char want[4] = {10, 1, 2, 3};
  EXPECT_EQ(memcmp(master_tbl[0].addr, want, 4), 0);
  // The letters zz are not hexadecimal digits, so the segment is refused instead of being read as
  // the shorter number 30201.
  text = seg(1, 0, 1) + "+2!1!30201zz!0!1:1*TASK_ENV 1:1 A=1 ";
  EXPECT_EQ(parse_svr_task_info_str(text.c_str(), &own), -3);
  free(own);
  isFamily = AF_INET6;
  // An IPv6 address is four words joined by colons, each with its lowest byte first. The last
  // word, 0x1000000, gives 00 00 00 01, which puts the 1 in byte 15.
  text = seg(1, 0, 1) + "+2!1!0:0:0:1000000!0!1:1*TASK_ENV 1:1 A=1 ";
  ASSERT_EQ(parse_svr_task_info_str(text.c_str(), &own), 1);
  free(own);
  EXPECT_EQ(master_tbl[0].addr[15], 1);  // ::1
}

// Feeds the two records straight to their readers, without a tree. The task list has to be read
// first, because the items are matched against the task table it builds.
class TaskRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    open_test_catalog();
    setMessageBuffer(msgbuf, JOBD_MSGBUF_SIZE);
    my_taskid = 0;
    nprocs = 3;
    jobdlog = 0;
  }
  static int Tasks(const char *value, std::string *reports = nullptr) {
    // The reader takes writable text, so it gets a copy and the literals stay untouched.
    std::string v(value);
    StderrCapture cap;
    int rc = jobd_tasks_record(v.data());
    if (reports) *reports = cap.finish();
    return rc;
  }
  static int TaskEnv(const char *text, std::string *reports = nullptr) {
    StderrCapture cap;
    int rc = parse_task_env_str(text);
    if (reports) *reports = cap.finish();
    return rc;
  }
};

TEST_F(TaskRecords, OneLevelListAndItems) {
  // One level, then a count of two, then the task ids 0 and 2. Table positions and task ids differ
  // here: task 2 sits in task_info[1].
  ASSERT_EQ(Tasks("1!2:0:2"), 0);
  EXPECT_EQ(mp_hops, 1);
  ASSERT_EQ(num_tasks, 2);
  EXPECT_EQ(task_info[0].taskid, 0);
  EXPECT_EQ(task_info[1].taskid, 2);
  ASSERT_EQ(TaskEnv("0:2 A=1 B=2 2:1 C=3 "), 2);
  ASSERT_EQ(task_info[0].env_count, 2);
  EXPECT_STREQ(task_info[0].env[0], "A=1");
  EXPECT_STREQ(task_info[0].env[1], "B=2");
  ASSERT_EQ(task_info[1].env_count, 1);
  EXPECT_STREQ(task_info[1].env[0], "C=3");
  // Adjacent blanks give an empty item; text after the last task is ignored.
  ASSERT_EQ(TaskEnv("0:2 A=1  2:1 C=3 extra"), 2);
  // The first blank after A=1 ends that item and the second ends an empty one. That satisfies the
  // count of 2, so "2:1" is read as the next task.
  EXPECT_STREQ(task_info[0].env[1], "");
}

TEST_F(TaskRecords, RefusedTable) {
  // With nprocs 3, the id 5 is out of range. The other lists have a count that does not match the
  // ids, a repeated id, a part that is not a number, a negative count, or a level that is missing
  // or zero.
  const char *bad_lists[] = {"1!3:0:2", "1!2:0", "1!2:0:5", "1!2:0:0", "1!2:0:x", "1!-1", "x!1:0", "1:0", "0!1:0"};
  for (const char *v : bad_lists) {
    std::string reports;
    EXPECT_EQ(Tasks(v, &reports), -1) << v;
    EXPECT_NE(reports.find("ERROR"), std::string::npos) << v;
  }
  // A good list is needed again here, so that the item texts below are refused for their own
  // errors and not for want of tasks 0 and 2.
  ASSERT_EQ(Tasks("1!2:0:2"), 0);
  // Both tasks must appear, each with a count above zero and that many items. In "0:5 A=1 2:1 C=3
  // " the count asks for five items where only three follow.
  const char *bad_env[] = {"0:0 2:1 C=3 ", "0:1 A=1 ", "0:x A 2:1 C ", "", "0:5 A=1 2:1 C=3 ",
                           "0:1", "0:1 A=1 2:1"};  // a count that ends the text
  for (const char *t : bad_env) {
    std::string reports;
    EXPECT_EQ(TaskEnv(t, &reports), -1) << t;
    EXPECT_NE(reports.find("4163-769"), std::string::npos) << t << ": " << reports.substr(12);
  }
}

}  // namespace
