// The rules of the priority adjuster: the class file reader and its
// bounds, the derived times, control pipe records, status texts and the
// process table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cadence.h"

namespace {

// Checks the cadence functions with fixed inputs and expected results, without running the
// adjuster itself. Class file cases go through read_classes, which feeds text to the reader as a
// stream and returns its code, parameters and log together in a Result. The remaining tests call
// the argument, time, record, status and table functions directly. The one state shared between
// cases is the global logfile, which read_classes points at a memory stream and resets before it
// returns.
struct Result {
  int rc = 0;
  cad_params p;
  std::string log;
};

// Runs the class file reader on text for user and value, keeping its log.
Result read_classes(const std::string &text, const char *user, const char *value) {
  Result r;
  char *buf = nullptr;
  size_t size = 0;
  logfile = open_memstream(&buf, &size);
  // The text is opened for reading only, so the const_cast does not lead to a write into the
  // caller's string.
  FILE *in = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
  cad_literal lit;
  // The result is not checked: a plain class name such as "hi" is no literal, and the reader is
  // given both the value and lit in either case.
  cad_parse_literal(value, &lit);
  r.rc = cad_read_classes(in, user, value, lit, cad_rr_range{}, &r.p);
  fclose(in);
  // Closing the stream flushes it and makes buf and size final, so buf may be read only after
  // this. The buffer then belongs to the caller and is freed once copied.
  fclose(logfile);
  logfile = nullptr;
  r.log = buf != nullptr ? buf : "";
  free(buf);
  return r;
}

// The columns after the name are high priority, low priority, percentage and period in seconds.
// These bounds therefore allow priorities 10 to 40, percentages 50 to 95 and periods 10 to 60.
const char kBounds[] = "* MINIMUM 10 0 50 10\n* MAXIMUM 40 0 95 60\n";

// One row of the table below: the file's text and the two search keys, then the expected outcome.
// When rc is not 0 the numbers after it are placeholders and are not compared.
struct ClassCase {
  const char *name;
  std::string file;
  const char *user, *value;
  int rc, high, mylevel;
  float pct, period;
};

class ClassFile : public ::testing::TestWithParam<ClassCase> {};

TEST_P(ClassFile, GivesTheParameters) {
  const ClassCase &c = GetParam();
  Result r = read_classes(c.file, c.user, c.value);
  EXPECT_EQ(r.rc, c.rc) << r.log;
  if (c.rc != 0) return;
  EXPECT_EQ(r.p.high_priority, c.high);
  // Zero is expected for every row, even for "MatchedRow", whose file gives a low priority of 5.
  EXPECT_EQ(r.p.low_priority, 0);
  EXPECT_EQ(r.p.mylevel, c.mylevel);
  EXPECT_FLOAT_EQ(r.p.percent_high, c.pct);
  EXPECT_FLOAT_EQ(r.p.adjust_period, c.period);
}

// In these rows mylevel is 31 unless a valid high priority reaches it, and then it is one more
// than the highest seen: 40 gives 41, and a bound of 45 gives 46 although the matched row says 20.
// A literal is limited by the bounds, so "50:0:99:5" under kBounds becomes priority 40, percentage
// 95 and period 10. In the long line case the '#' and 1022 fillers make 1023 characters, and what
// follows them is expected to be read as a row of its own.
INSTANTIATE_TEST_SUITE_P(
    Rows, ClassFile,
    ::testing::Values(
        ClassCase{"MatchedRow", "alice hi 40 5 90 20\n", "alice", "hi", 0, 40, 41, 90, 20},
        ClassCase{"Hipri99RaisesMylevelPastTheRange", "alice hi 99 0 50 1\n", "alice", "hi", 0, 99, 100, 50, 1},
        ClassCase{"Hipri0Becomes1", "alice hi 0 0 50 1\n", "alice", "hi", 0, 1, 31, 50, 1},
        ClassCase{"Hipri150Becomes1", "alice hi 150 0 50 1\n", "alice", "hi", 0, 1, 31, 50, 1},
        ClassCase{"BadPercentageAndPeriodKeepTheDefaults", "alice hi 5 0 120 0\n", "alice", "hi", 0, 5, 31, 95, 10},
        ClassCase{"RowEndingAfterHipriKeepsDefaults", "alice hi 20\n", "alice", "hi", 0, 20, 31, 95, 10},
        ClassCase{"RowEndingAfterHipriTakesTheBoundParsedBefore", "* MINIMUM 10 0 50 12\nalice hi 20\n", "alice",
                  "hi", 0, 20, 31, 50, 12},
        ClassCase{"HighestValidHipriBeforeTheMatchSetsMylevel", "* MAXIMUM 45 0 95 60\nalice hi 20 0 50 1\n",
                  "alice", "hi", 0, 20, 46, 50, 1},
        ClassCase{"StarRowMatchesAnyUser", "* hi 7 0 60 2\n", "bob", "hi", 0, 7, 31, 60, 2},
        ClassCase{"AnotherUsersRowDoesNotMatch", "carol hi 7 0 60 2\n", "bob", "hi", CAD_NO_MATCH, 0, 0, 0, 0},
        ClassCase{"CommentsEmptyAndBlankLinesSkipped", "# alice hi 1 0 1 1\n! alice hi 2 0 2 2\n\n   \nalice hi 3 0 3 3\n",
                  "alice", "hi", 0, 3, 31, 3, 3},
        ClassCase{"RemainderOfALongLineIsALine", "#" + std::string(1022, 'x') + "alice hi 7 0 50 2\n", "alice", "hi",
                  0, 7, 31, 50, 2},
        ClassCase{"LiteralUnderBothBounds", kBounds, "alice", "50:0:99:5", 0, 40, 41, 95, 10},
        ClassCase{"LiteralRaisedToTheMinimum", kBounds, "alice", "2:0:10:1", 0, 10, 41, 50, 10},
        ClassCase{"LiteralWithoutBoundsHasNoMatch", "alice hi 7 0 50 2\n", "alice", "50:0:99:5", CAD_NO_MATCH, 0, 0,
                  0, 0},
        ClassCase{"LiteralHipriAtMylevelRaisesMylevel", "* MINIMUM 1 0 0 1\n", "alice", "60:0:50:3", 0, 60, 61, 50,
                  3},
        ClassCase{"LiteralHipriOutsideTheRangeBecomes1", "* MINIMUM 1 0 0 1\n", "alice", "150:0:50:3", 0, 1, 31, 50,
                  3},
        ClassCase{"IncompleteBoundRowIsNoBound", "* MINIMUM 10 0\n", "alice", "20:0:50:3", CAD_NO_MATCH, 0, 0, 0, 0},
        ClassCase{"UnmatchedClassTakesTheMinimum", kBounds, "alice", "nosuch", 0, 10, 41, 50, 10}),
    [](const ::testing::TestParamInfo<ClassCase> &i) { return std::string(i.param.name); });

TEST(ClassFileLog, NamesTheRecordAndTheBounds) {
  Result r = read_classes("alice hi 40 5 90 20\n", "alice", "hi");
  EXPECT_NE(r.log.find("Found record for user alice class hi  \n"), std::string::npos) << r.log;
  r = read_classes("* hi 40 5 90 20\n", "alice", "hi");
  // A match through a "*" row leaves no "Found record" line, unlike a match on the user's own
  // name.
  EXPECT_EQ(r.log.find("Found record"), std::string::npos) << r.log;
  r = read_classes(kBounds, "alice", "50:0:99:5");
  EXPECT_NE(r.log.find("Minimum values hipri: 10  lopri: 0, percentage: 50.0, period 10.0 \n"), std::string::npos);
  EXPECT_NE(r.log.find("Maximum values hipri: 40  lopri: 0, percentage: 95.0, period 60.0 \n"), std::string::npos);
  r = read_classes("", "alice", "hi");
  EXPECT_EQ(r.rc, CAD_NO_MATCH);
  // The whole log is compared here, so any additional message for an empty file makes this fail.
  EXPECT_EQ(r.log, "cadence: no match for name alice and class hi\n");
}

// Values the cycle cannot run with are refused: a class that no row matches
// under a "MAXIMUM" row alone keeps the literal's period of 0.
TEST(ClassFileValues, UnusableResultsAreRefused) {
  Result r = read_classes("* MAXIMUM 40 0 95 60\n", "alice", "nosuch");
  // The reader reports success here; unusable values are caught only by the separate
  // cad_params_usable check, so a caller needs both.
  ASSERT_EQ(r.rc, 0);
  EXPECT_FALSE(cad_params_usable(r.p));
  EXPECT_TRUE(cad_params_usable(read_classes(kBounds, "alice", "50:0:99:5").p));
  cad_params p;
  p.percent_high = 101;
  EXPECT_FALSE(cad_params_usable(p));
  // The percentage is made valid again first, so that the refusal below can come only from the
  // infinite period.
  p.percent_high = 50;
  p.adjust_period = INFINITY;
  EXPECT_FALSE(cad_params_usable(p));
}

// Periods the cycle cannot keep (below 10 ms) or whose phases overflow
// 64-bit milliseconds are refused, from a matched row and from the explicit
// form under a bound on the other side alike; the limits themselves run.
TEST(ClassFileValues, PeriodsOutsideTheCycleAreRefused) {
  // Periods are in seconds: 0.01 is the 10 ms limit, and 9.2e15 is 9.2e18 ms, just under the
  // 64-bit maximum of about 9.22e18, which 9.3e15 passes. The last two rows differ in the minimum
  // alone: 0.0001 leaves the literal's period too short, while 0.01 raises it to the limit.
  struct {
    const char *file, *value;
    bool usable;
  } cases[] = {
      {"* fast 10 0 50 0.0001\n", "fast", false},
      {"* fast 10 0 50 0.009\n", "fast", false},
      {"* fast 10 0 50 0.01\n", "fast", true},
      {"* fast 10 0 50 1e30\n", "fast", false},
      {"* fast 10 0 50 9.2e15\n", "fast", true},
      {"* fast 10 0 50 9.3e15\n", "fast", false},
      {"* MAXIMUM 40 0 95 60\n", "10:0:50:0.0001", false},
      {"* MINIMUM 1 0 0 1\n", "10:0:50:1e30", false},
      {"* MINIMUM 1 0 0 0.0001\n* MAXIMUM 40 0 95 60\n", "10:0:50:0.0001", false},
      {"* MINIMUM 1 0 0 0.01\n* MAXIMUM 40 0 95 60\n", "10:0:50:0.0001", true},
  };
  for (const auto &c : cases) {
    Result r = read_classes(c.file, "alice", c.value);
    ASSERT_EQ(r.rc, 0) << c.file << r.log;
    EXPECT_EQ(cad_params_usable(r.p), c.usable) << c.file << " " << c.value << ": " << r.p.adjust_period;
  }
}

TEST(Arguments, PidValueAndLiteral) {
  EXPECT_EQ(cad_parse_pid_arg("123"), 123);
  EXPECT_EQ(cad_parse_pid_arg("12x"), 12);
  // Zero doubles as the failure value, so it cannot be told from a pid of 0; the last text is too
  // large for an int.
  for (const char *bad : {"0", "", "x1", "-3", "99999999999"}) EXPECT_EQ(cad_parse_pid_arg(bad), 0) << bad;

  // The extra byte holds the NUL when a value is cut at CAD_VALUE_MAX characters.
  char v[CAD_VALUE_MAX + 1];
  cad_cut_value("fast class", v);
  EXPECT_STREQ(v, "fast");
  cad_cut_value(std::string(60, 'c').c_str(), v);
  EXPECT_EQ(std::string(v), std::string(CAD_VALUE_MAX, 'c'));

  cad_literal lit;
  EXPECT_FALSE(cad_parse_literal("fast", &lit));
  ASSERT_TRUE(cad_parse_literal("10:2:50.5:1.5", &lit));
  EXPECT_EQ(lit.hipri, 10);
  EXPECT_EQ(lit.lopri, 2);
  EXPECT_FLOAT_EQ(lit.percentage, 50.5f);
  EXPECT_FLOAT_EQ(lit.period, 1.5f);
  // The same lit is used again, so the zeros show that missing fields are cleared and do not keep
  // 50.5 and 1.5 from the parse before.
  ASSERT_TRUE(cad_parse_literal("5:1", &lit));
  EXPECT_EQ(lit.hipri, 5);
  EXPECT_FLOAT_EQ(lit.percentage, 0);
  EXPECT_FLOAT_EQ(lit.period, 0);
  ASSERT_TRUE(cad_parse_literal("1:0:50:2:7", &lit));  // the period is the rest after the third colon
  EXPECT_FLOAT_EQ(lit.period, 2);
}

TEST(Times, DerivedFromTheParameters) {
  cad_params p;
  p.percent_high = 90;
  p.adjust_period = 20;
  // The period goes from seconds to milliseconds and is split by the percentage: 90 percent of
  // 20000 is 18000 up, leaving 2000 down.
  cad_times t = cad_derive_times(p);
  EXPECT_DOUBLE_EQ(t.period, 20000);
  EXPECT_DOUBLE_EQ(t.downtime, 2000);
  EXPECT_DOUBLE_EQ(t.uptime, 18000);
  p.percent_high = 100;
  EXPECT_DOUBLE_EQ(cad_derive_times(p).downtime, 0);
  p.percent_high = 0;
  EXPECT_DOUBLE_EQ(cad_derive_times(p).downtime, 20000);
}

TEST(Times, NextBoundaryOnTheWallClock) {
  // The time is 250 ms into a 1000 ms period, so 750 remain. Exactly on a boundary the wait is a
  // full period, not 0, which keeps a caller from going round without sleeping.
  EXPECT_EQ(cad_ms_to_boundary(1000000000250.0, 1000), 750);
  EXPECT_EQ(cad_ms_to_boundary(1000000000000.0, 1000), 1000);
  // A half-second period: the count of periods passes 32 bits.
  EXPECT_EQ(cad_ms_to_boundary(1766000000123.0, 500), 377);
  // An enormous period still gives a wait that fits.
  int64_t far = cad_ms_to_boundary(1766000000123.0, 1e30);
  EXPECT_GT(far, 0);
  // The wait is capped at 1e15 ms, since 1e30 seen as milliseconds would not fit in an int64_t.
  EXPECT_LE(far, static_cast<int64_t>(1e15));
}

// A record adds a process when its first number is a positive pid that fits an int and the
// optional second number is not negative: "123 5" and " 42 0" add, "123 -1" does not.
TEST(Records, WhatAddsAProcess) {
  struct {
    const char *text;
    bool adds;
    int pid;
  } cases[] = {
      {"123", true, 123}, {"123 5", true, 123}, {" 42 0", true, 42}, {"123 -1", false, 0},
      {"0", false, 0},    {"-5", false, 0},     {"abc", false, 0},   {"", false, 0},
      {"99999999999", false, 0},
  };
  for (const auto &c : cases) {
    int pid = 0;
    EXPECT_EQ(cad_parse_record(c.text, &pid), c.adds) << c.text;
    // The pid is compared only for records that add; for the others its value is left open.
    if (c.adds) {
      EXPECT_EQ(pid, c.pid) << c.text;
    }
  }
}

TEST(Status, UidAtALineStart) {
  long uid = -1;
  // The name line contains "Uid: 7" in mid-line, which must be passed over for the real line. Of
  // that line's four numbers the first is taken.
  std::string s = "Name:\tx Uid: 7\nUmask:\t0022\nUid:\t1000\t1000\t1000\t1000\n";
  ASSERT_TRUE(cad_status_uid(s.data(), static_cast<int>(s.size()), &uid));
  EXPECT_EQ(uid, 1000);
  // Here the line opens the text, so a search for a newline followed by "Uid:" would miss it.
  s = "Uid:\t0\t0\n";
  ASSERT_TRUE(cad_status_uid(s.data(), static_cast<int>(s.size()), &uid));
  EXPECT_EQ(uid, 0);
  // A process's name cannot stand in for the line, nor can a cut text.
  s = "Name:\tUid: 5\nState:\tS\n";
  EXPECT_FALSE(cad_status_uid(s.data(), static_cast<int>(s.size()), &uid));
  // The text ends right after the label, so there is no number to take and the call has to fail.
  s = "Name:\tx\nUid:";
  EXPECT_FALSE(cad_status_uid(s.data(), static_cast<int>(s.size()), &uid));
}

TEST(PidTable, KeepsFirstOrderWithoutDuplicatesAndGrows) {
  cad_pid_table t;
  for (int i = 1; i <= 70; i++) ASSERT_EQ(pm_add_user_pid(&t, 1000 + i), 0);
  // Pid 1005 is already in the table: adding it again still returns 0, but the count stays at 70.
  ASSERT_EQ(pm_add_user_pid(&t, 1005), 0);
  ASSERT_EQ(t.count.load(), 70);
  // The 70 entries fit in a room of 96, so this value has to change along with the table's growth
  // rule.
  EXPECT_EQ(t.room, 96);
  // Growing must keep the entries in order: index 0 holds 1001 and index 69 holds 1070.
  for (int i = 0; i < 70; i++) EXPECT_EQ(t.pids.load()[i], 1001 + i);
  cad_table_free(&t);
  EXPECT_EQ(t.count.load(), 0);
}

}  // namespace
