// The daemon's side of priority adjustment: which reported pids parse, and
// which class file rows allow a start.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "pm_jobd_priority.h"

namespace {

// The token ends at a space or the end of the text; a tab does not end it. Signs, leading blanks
// and values above 2147483647 give -1, while 0 is accepted.
TEST(ReportedPid, OnlyADecimalFirstToken) {
  struct {
    const char *text;
    int pid;
  } cases[] = {
      {"1234", 1234}, {"1234 77", 1234}, {"0", 0},       {"", -1},          {" 1234", -1},
      {"12x", -1},    {"-5", -1},        {"+5", -1},     {"1234\t7", -1},   {"99999999999", -1},
      {"2147483647", 2147483647},        {"2147483648", -1},
  };
  for (const auto &c : cases) EXPECT_EQ(jobd_reported_pid(c.text), c.pid) << c.text;
}

// Presents the text as a read-only stream, so the cast never leads to a write into the string.
bool allowed(const std::string &file, const char *user, const char *klass) {
  FILE *in = fmemopen(const_cast<char *>(file.data()), file.size(), "r");
  bool ok = jobd_priority_record(in, user, klass);
  fclose(in);
  return ok;
}

// A row needs the user or a star, then the class; blanks or tabs separate them, and the numbers
// after them may be missing.
TEST(PriorityRecord, UserOrStarAndTheClass) {
  EXPECT_TRUE(allowed("* fast 10 0 50 1\n", "alice", "fast"));
  EXPECT_TRUE(allowed("alice\tfast\n", "alice", "fast"));
  EXPECT_FALSE(allowed("bob fast 10 0 50 1\n", "alice", "fast"));
  EXPECT_FALSE(allowed("* slow 10 0 50 1\n", "alice", "fast"));
  EXPECT_FALSE(allowed("# alice fast\n! alice fast\n\nalice\n", "alice", "fast"));
  EXPECT_FALSE(allowed("", "alice", "fast"));
}

}  // namespace
