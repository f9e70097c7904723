// The daemon's start block reader: numbers, the user name, environment
// records, and whole blocks with their checks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pm_b2b.h"
#include "pm_contact.h"
#include "pm_jobd.h"
#include "pm_jobd_jobenv.h"
#include "pm_jobd_start_block.h"
#include "pm_jobd_tasks.h"
#include "test_support.h"

extern char **environ;

namespace {

struct NumberCase {
  const char *text;
  bool not_a_number;
  int value;
};

TEST(StartBlockNumbers, NotANumberRule) {
  const NumberCase cases[] = {
      {"0", false, 0},      {"00", false, 0},          {"16384", false, 16384}, {"-3", true, -3},
      {"x", true, 0},       {"", true, 0},             {" 5", false, 5},        {"7abc", false, 7},
      {"0x10", false, 0},   {"4294967296", true, 0},   {"-4294967296", true, 0},
  };
  for (const NumberCase &c : cases) {
    int v = 0;
    EXPECT_EQ(jobd_not_a_number(c.text, &v), c.not_a_number) << c.text;
    if (strcmp(c.text, "4294967296") != 0 && strcmp(c.text, "-4294967296") != 0) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

std::string hex_of(const std::string &name, const char *home, uint32_t uid, bool lower) {
  std::string b = name;
  pmb2b(b.data(), home, uid, PM_B2B_ENCIPHER, static_cast<int>(b.size()));
  std::string hex;
  char d[8];
  for (unsigned char c : b) {
    snprintf(d, sizeof d, lower ? "%02x" : "%02X", c);
    hex += d;
  }
  return hex;
}

TEST(StartBlockUsername, DecodesEitherCaseAndIgnoresOddDigit) {
  for (bool lower : {false, true}) {
    std::string hex = hex_of("jobtest", "node1", 1001, lower);
    char *name = jobd_decode_username(hex.c_str(), "node1", 1001);
    EXPECT_STREQ(name, "jobtest");
    free(name);
    name = jobd_decode_username((hex + "F").c_str(), "node1", 1001);
    EXPECT_STREQ(name, "jobtest");
    free(name);
  }
  // Fewer than two digits: an empty name, nothing read past it.
  char *empty = jobd_decode_username("3", "node1", 1001);
  EXPECT_STREQ(empty, "");
  free(empty);
  // Another key gives another name: the key is the home name and the id.
  std::string hex = hex_of("jobtest", "node1", 1001, false);
  char *name = jobd_decode_username(hex.c_str(), "abcd", 1001);
  EXPECT_STRNE(name, "jobtest");
  free(name);
}

struct EnvCase {
  const char *block;     // the text at the record
  const char *expected;  // nullptr: the record is refused
  const char *rest;      // what follows the record
};

TEST(StartBlockEnvironment, RecordsTable) {
  const EnvCase cases[] = {
      {"4 A=x\nNEXT 1", "A=x", "NEXT 1"},
      {"6 A=x\ny\nNEXT 1", "A=x\ny", "NEXT 1"},          // one inner newline
      {"7 A=x\n\ny\nNEXT 1", "A=x\n\ny", "NEXT 1"},      // an empty line inside
      {"5 A=x\n\nNEXT 1", "A=x\n", "NEXT 1"},            // ends in a newline
      {"3 A=xyz\nNEXT 1", "A=", "NEXT 1"},               // text longer than the length
      {"5 A=x\n", "A=x\n", ""},                        // pieces run out
      {"9 A=x", nullptr, nullptr},                      // longer than the block
      {"abc A=x\n", nullptr, nullptr},
      {"0 A=x\n", nullptr, nullptr},
      {"999999 A=x\n", nullptr, nullptr},               // longer than the block
      {"99999999999 A=x\n", nullptr, nullptr},
  };
  for (const EnvCase &c : cases) {
    std::vector<char> buf(c.block, c.block + strlen(c.block) + 1);
    char *pos = buf.data();
    char *s = jobd_read_env_record(&pos, buf.data() + buf.size() - 1);
    if (c.expected == nullptr) {
      EXPECT_EQ(s, nullptr) << c.block;
      continue;
    }
    ASSERT_NE(s, nullptr) << c.block;
    EXPECT_EQ(std::string(s), c.expected) << c.block;
    EXPECT_EQ(std::string(pos), c.rest) << c.block;
    free(s);
  }
}

// Whole blocks; each test puts the test's own environment back should the
// reader ever touch it.
class StartBlock : public ::testing::Test {
 protected:
  void SetUp() override {
    open_test_catalog();
    setMessageBuffer(msgbuf, JOBD_MSGBUF_SIZE);
    saved_environ_ = environ;
    my_taskid = 0;
    nprocs = 0;
    num_masters = masters_count = 0;
    home_qssec = 0;
    jobdlog = 0;
  }
  void TearDown() override { environ = saved_environ_; }

  static std::string Block(const std::string &extra_front, const std::string &tasks = "TASKS 1!1:0\n") {
    std::string hex = hex_of("jobtest", "node1", 1001, false);
    uint32_t g = 1002;
    pmb2b(&g, "node1", 1001, PM_B2B_ENCIPHER, 4);
    char gid[16];
    snprintf(gid, sizeof gid, "%X", g);
    return extra_front + "HOMENAME node1\nUSERID 1001\nUSERNAME " + hex + "\nGROUPID " + gid +
           "\nGROUPNAME jobtest\nPWD /tmp\nPRIORITY -5\nNPROCS 3\nJOBDLOG 1\nNEWJOB 0\nUSER_SPACE 0\n"
           "LIBPATH /l\nLD_LIBRARY_PATH _EMPTY_PATH_\nVERSION 5100\nJOBID 0\n"
           "ENVC 2\n20 MP_TASKS_PER_NODE=2\n6 A=x\ny\nMASTERS 1\n" +
           tasks + "TASK_ENV 0:1 B=2 \n";
  }
  // Parses the block text; returns the result, and the reports sent on
  // descriptor 2 in *reports.
  static int Parse(const std::string &text, std::string *reports = nullptr) {
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    StderrCapture cap;
    int rc = jobd_parse_start_block(buf.data(), static_cast<int>(text.size()));
    std::string out = cap.finish();
    if (reports) *reports = out;
    return rc;
  }
  static std::string Replace(std::string text, const std::string &from, const std::string &to) {
    size_t p = text.find(from);
    if (p != std::string::npos) text.replace(p, from.size(), to);
    return text;
  }

  char **saved_environ_ = nullptr;
};

TEST_F(StartBlock, ReadsEveryRecord) {
  ASSERT_EQ(Parse(Block("")), 0);
  EXPECT_STREQ(homenodename, "node1");
  EXPECT_EQ(userid, 1001);
  EXPECT_STREQ(username, "jobtest");
  EXPECT_EQ(groupid, 1002);
  EXPECT_STREQ(groupname, "jobtest");
  EXPECT_STREQ(pwd, "/tmp");
  EXPECT_EQ(priority, -5);
  EXPECT_EQ(nprocs, 3);
  EXPECT_EQ(mp_procs, 3);
  EXPECT_EQ(jobdlog_wanted, 1);
  EXPECT_EQ(jobid, 0);
  EXPECT_EQ(masters_count, 1);
  EXPECT_EQ(envc, 2);
  // The job's environment is kept as data; the process keeps its own.
  EXPECT_STREQ(pm_job_getenv("A"), "x\ny");
  EXPECT_STREQ(pm_job_getenv("MP_TASKS_PER_NODE"), "2");
  EXPECT_STREQ(pm_job_getenv("CHECKPOINT"), "no");
  EXPECT_EQ(environ, saved_environ_);
  EXPECT_EQ(getenv("A"), nullptr);
  EXPECT_EQ(getenv("CHECKPOINT"), nullptr);
  EXPECT_EQ(num_tasks, 1);
  EXPECT_EQ(task_info[0].taskid, 0);
  ASSERT_EQ(task_info[0].env_count, 1);
  EXPECT_STREQ(task_info[0].env[0], "B=2");
  // What the children get is cut at the TASKS record, not at the first
  // "TASKS" in the text (MP_TASKS_PER_NODE holds one).
  std::string common(env_buf);
  EXPECT_EQ(common.find("HOMENAME node1\n"), 0u);
  EXPECT_EQ(common.size() - common.rfind("MASTERS 1\n"), strlen("MASTERS 1\n"));
  EXPECT_NE(common.find("MP_TASKS_PER_NODE=2"), std::string::npos);
}

TEST_F(StartBlock, UnknownRecordAndBlankLineAreSkipped) {
  ASSERT_EQ(Parse(Replace(Block(""), "PWD /tmp\n", "FOO bar\nPWD /tmp\n")), 0);
  EXPECT_STREQ(pwd, "/tmp");
  // After a blank line the key holds the newline: PRIORITY is skipped.
  ASSERT_EQ(Parse(Replace(Block(""), "PRIORITY -5\n", "PRIORITY 3\n\nPRIORITY -5\n")), 0);
  EXPECT_EQ(priority, 3);
}

struct CheckCase {
  const char *from;
  const char *to;
  int result;  // message number, or -1 for a clear report
};

TEST_F(StartBlock, ChecksTable) {
  const CheckCase cases[] = {
      {"NPROCS 3\n", "NPROCS -3\n", 635},     {"NPROCS 3\n", "NPROCS x\n", 635},
      {"NPROCS 3\n", "NPROCS 16385\n", 635},  {"PRIORITY -5\n", "PRIORITY abc\n", 632},
      {"USERID 1001\n", "USERID x\n", 236},   {"JOBDLOG 1\n", "JOBDLOG x\n", 634},
      {"NEWJOB 0\n", "NEWJOB x\n", 636},      {"JOBID 0\n", "JOBID x\n", 640},
      {"ENVC 2\n", "ENVC x\n", 633},          {"ENVC 2\n", "ENVC 3\n", 244},
      {"20 MP_TASKS", "x0 MP_TASKS", 244},    {"PWD /tmp\n", "", -1},
      {"TASK_ENV 0:1 B=2 \n", "TASK_ENV 0:0 \n", -1},
      {"TASKS 1!1:0\n", "TASKS 1!1:5\n", -1},  // not a task of the job
      {"TASKS 1!1:0\n", "", -1},
      {"MASTERS 1\n", "IB_INSTANCES 1\nIB_INSTANCES 2\nMASTERS 1\n", -1},  // a second record
      // The user's identity after TASKS would not reach the child daemons.
      {"TASK_ENV 0:1 B=2 \n", "TASK_ENV 0:1 B=2 \nUSERID 1001\n", -1},
      {"TASK_ENV 0:1 B=2 \n", "TASK_ENV 0:1 B=2 \nGROUPNAME root\n", -1},
  };
  for (const CheckCase &c : cases) {
    std::string reports;
    EXPECT_EQ(Parse(Replace(Block(""), c.from, c.to), &reports), c.result) << c.to;
    if (c.result == -1) {
      EXPECT_NE(reports.find("ERROR"), std::string::npos) << c.to;
    }
  }
  EXPECT_EQ(Parse(Replace(Block(""), "NPROCS 3\n", "NPROCS 16384\n")), 0);
  EXPECT_EQ(Parse(Replace(Block(""), "NPROCS 3\n", "NPROCS 0\n"), nullptr), -1);  // task 0 is not one of 0 tasks
}

TEST_F(StartBlock, GroupIdMustDecipherToANonNegativeId) {
  uint32_t g = 0x80000000u;
  pmb2b(&g, "node1", 1001, PM_B2B_ENCIPHER, 4);
  char gid[16];
  snprintf(gid, sizeof gid, "%X", g);
  std::string block = Block("");
  size_t p = block.find("GROUPID ");
  block.replace(p, block.find('\n', p) - p, std::string("GROUPID ") + gid);
  EXPECT_EQ(Parse(block), 238);
  EXPECT_EQ(Parse(Replace(Block(""), "GROUPID ", "GROUPID zz")), 238);
}

}  // namespace
