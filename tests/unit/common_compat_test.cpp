// Lock words, clock, growable texts, exported settings, memory exhaustion.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "pm_common.h"

namespace {

TEST(LockWords, CheckClearAndFetchAndAdd) {
  pm_lock_t word = 0;
  EXPECT_EQ(0, _check_lock(&word, 0, 1));
  EXPECT_EQ(1, word);
  EXPECT_EQ(1, _check_lock(&word, 0, 1));
  EXPECT_EQ(1, word);
  _clear_lock(&word, 0);
  EXPECT_EQ(0, word);
  EXPECT_EQ(1, cmpxchg2(&word, 0, 7));
  EXPECT_EQ(0, cmpxchg2(&word, 0, 8));
  pm_lock_t counter = 10;
  EXPECT_EQ(10, fetch_and_add(&counter, 5));
  EXPECT_EQ(15, counter);
}

TEST(Clock, FormTimeLayout) {
  char buf[25];
  memset(buf, 'x', sizeof buf);
  formTime(buf, sizeof buf);
  EXPECT_EQ(22u, strlen(buf));
  EXPECT_TRUE(std::regex_match(buf, std::regex(R"(\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} )"))) << buf;
  pm_real_time_t t;
  EXPECT_EQ(1, read_real_time(nullptr));
  EXPECT_EQ(0, read_real_time(&t));
  EXPECT_EQ(0, t.flag);
  EXPECT_EQ(0, t.nsec % 1000);
}

TEST(GrowableText, SizesGrowByTheRule) {
  char *buf = nullptr;
  int size = 0, len = 0;
  ASSERT_EQ(0, strappend(&buf, &size, &len, "0123456789"));
  EXPECT_EQ(1024, size);
  EXPECT_EQ(10, len);
  std::string more(1020, 'a');
  ASSERT_EQ(0, strappend(&buf, &size, &len, more.c_str()));
  EXPECT_EQ(2048, size);
  EXPECT_EQ(1030, len);
  EXPECT_EQ("0123456789" + more, std::string(buf));
  free(buf);

  buf = nullptr;
  size = len = 0;
  std::string thousand(1000, 'b'), three(3000, 'c');
  ASSERT_EQ(0, strappend(&buf, &size, &len, thousand.c_str()));
  ASSERT_EQ(0, strappend(&buf, &size, &len, three.c_str()));
  EXPECT_EQ(4001, size);
  EXPECT_EQ(4000, len);
  ASSERT_EQ(0, strappend(&buf, &size, &len, nullptr));
  EXPECT_EQ(4000, len);
  int bad = -1;
  EXPECT_EQ(-1, strappend(&buf, &size, &bad, "x"));
  free(buf);
}

TEST(Settings, PutenvIsVisibleToGetenv) {
  ASSERT_EQ(0, pm_putenv("MP_PROCS", "4"));
  EXPECT_STREQ("4", getenv("MP_PROCS"));
  unsetenv("MP_PROCS");
}

TEST(Settings, InfolevelMapsToMessageAndDebugLevels) {
  unsetenv("MESSAGE_LEVEL");
  struct Case {
    int infolevel;
    unsigned msg;
    int dbg;
  } cases[] = {{0, 2, 0}, {1, 1, 0}, {2, 0, 0}, {3, 0, 1}, {4, 0, 2},
               {5, 0, 3}, {6, 0, 4}, {7, 0, 2}, {9, 0, 2}, {-1, 0, 2}};
  for (auto &c : cases) {
    setMessageLevel_noX(3);
    pm_set_msglevels(c.infolevel);
    // setMessageLevel_noX returns the level in force before the call.
    unsigned now = setMessageLevel_noX(3);
    int dbg = setDebugLevel_noX(0);
    // Level 1 equals the default MESSAGE_LEVEL value and leaves 3 in place.
    EXPECT_EQ(c.msg == 1 ? 3u : c.msg, now) << c.infolevel;
    EXPECT_EQ(c.dbg, dbg) << c.infolevel;
  }
}

class MemoryExhaustion : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(MemoryExhaustion, PrintsMessageOneWithModuleAndLineAndExits1) {
  EXPECT_EXIT(
      {
        jobrun_cat = initMessage_noX("qvjobrun.cat", 1, jobrun_msgtbl);
        free_when_memory_exhausted = malloc(4096);
        pm_memory_exhausted("/src/jobrun/src/pm/pm_alloc.cpp", 321);
      },
      ::testing::ExitedWithCode(1), "4163-000.*pm_alloc.*321");
}

TEST_F(MemoryExhaustion, SecondExhaustionExitsSilently) {
  EXPECT_EXIT(
      {
        jobrun_cat = initMessage_noX("qvjobrun.cat", 1, jobrun_msgtbl);
        free_when_memory_exhausted = nullptr;
        fprintf(stderr, "start\n");
        pm_memory_exhausted(__FILE__, __LINE__);
      },
      ::testing::ExitedWithCode(1), "^start\n$");
}

TEST(ModuleName, StripsDirectoryAndExtension) {
  char out[64];
  EXPECT_STREQ("pm_common", pm_module_name("a/b/pm_common.cpp", out, sizeof out));
  EXPECT_STREQ("x", pm_module_name("x", out, sizeof out));
}

}  // namespace
