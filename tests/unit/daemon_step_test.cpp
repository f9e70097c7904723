// The daemon's job step: splitting a command text into words, the MPMD
// "TASKID" lines, storing a step's commands, and the task child's values
// (MP_COMMON_TASKS, TASK_ENV items, resource limits).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "pm_jobd_start_block.h"
#include "pm_jobd_tasks.h"

namespace {

// Feeds command texts, TASKID lines, environment items and limits to the daemon's step functions
// and compares the results with tables of cases. This helper turns the allocated argument array
// into a vector and frees it. The StepTable tests work on process globals: make builds task_info,
// jobd_store_command fills it and sets command_read, and TearDown releases it. A test that needs a
// second table has to call TearDown before make, or the first one leaks.
std::vector<std::string> words(const char *text) {
  int argc = -1;
  char **argv = nullptr;
  pm_putargs(&argc, &argv, text);
  std::vector<std::string> out;
  for (int k = 0; k < argc; k++) out.push_back(argv[k]);
  // The array ends with a null pointer, as the exec functions need. Blank text gives argc 0 but
  // still an array, whose first element is that null.
  EXPECT_EQ(argv[argc], nullptr) << text;
  // Each word is its own allocation and so is the array, and the caller frees them all.
  for (int k = 0; k < argc; k++) free(argv[k]);
  free(argv);
  return out;
}

TEST(Putargs, SplitsAtBlanksAndQuotes) {
  const std::string longword(5000, 'w');
  // A quote counts only where a word starts, and its closing partner ends the word: "ab"cd gives
  // ab and cd, while a"b c" splits at the blank and keeps both quotes. An unclosed quote runs to
  // the end of the text, and a tab is an ordinary character.
  struct Case {
    const char *text;
    std::vector<std::string> want;
  } cases[] = {
      {"a.out \"x y\" 'z'", {"a.out", "x y", "z"}},
      {"   ", {}},
      {"", {}},
      {"  prog   a  b ", {"prog", "a", "b"}},
      {"prog \"\" end", {"prog", "", "end"}},
      {"\"ab\"cd", {"ab", "cd"}},
      {"a\"b c\"", {"a\"b", "c\""}},
      {"prog \"unclosed quote", {"prog", "unclosed quote"}},
      {"prog 'it\"s' x", {"prog", "it\"s", "x"}},
      {"p\tq r", {"p\tq", "r"}},
      {longword.c_str(), {longword}},
  };
  for (const Case &c : cases) EXPECT_EQ(words(c.text), c.want) << "<" << c.text << ">";
}

TEST(TaskidLine, Forms) {
  // Exactly one blank may stand between TASKID and the number. One blank after the number is
  // dropped and further ones belong to the command, so "TASKID 7  two blanks" yields " two
  // blanks". A number too large for an int is refused, not wrapped.
  struct Case {
    const char *line;
    int rc, id;
    const char *text;
  } cases[] = {
      {"TASKID 4 a.out -x", 0, 4, "a.out -x"},
      {"TASKID 0 prog", 0, 0, "prog"},
      {"TASKID 12", 0, 12, ""},
      {"TASKID 7  two blanks", 0, 7, " two blanks"},
      {"TASKID x prog", -1, 0, nullptr},
      {"TASKID -1 prog", -1, 0, nullptr},
      {"TASKID 3x prog", -1, 0, nullptr},
      {"TASKID  3 prog", -1, 0, nullptr},
      {"taskid 3 prog", -1, 0, nullptr},
      {"TASKIDS 3 prog", -1, 0, nullptr},
      {"TASKID 99999999999 prog", -1, 0, nullptr},
      {"prog", -1, 0, nullptr},
  };
  for (const Case &c : cases) {
    int id = -5;
    const char *text = nullptr;
    ASSERT_EQ(jobd_split_taskid_line(c.line, &id, &text), c.rc) << c.line;
    // After a refusal the outputs have no defined value to compare.
    if (c.rc != 0) continue;
    EXPECT_EQ(id, c.id) << c.line;
    EXPECT_STREQ(text, c.text) << c.line;
  }
}

// A table of tasks 4 and 7 (or the given ids) with the step reset done.
class StepTable : public ::testing::Test {
 protected:
  // num_tasks is left to jobd_alloc_task_table; TearDown's loop depends on it.
  void make(std::vector<int> ids) {
    jobd_alloc_task_table(static_cast<int>(ids.size()));
    for (size_t i = 0; i < ids.size(); i++) task_info[i].taskid = ids[i];
    command_read = 0;
    cmd_strings_read = 0;
  }
  // Some tests call this themselves and the framework calls it again. The second run finds
  // num_tasks 0 and a null table, so nothing is freed twice.
  void TearDown() override {
    for (int i = 0; i < num_tasks; i++) {
      jobd_free_args(&task_info[i]);
      free(task_info[i].cmd_str);
    }
    free(task_info);
    task_info = nullptr;
    num_tasks = 0;
    mpmd = 0;
  }
};

TEST_F(StepTable, OneLineForAllTasks) {
  make({4, 7});
  mpmd = 0;
  ASSERT_EQ(jobd_store_command("prog a 'b c'"), 0);
  EXPECT_EQ(command_read, 1);
  // Each task needs its own copy of the text and words, because TearDown frees them task by task.
  for (int i = 0; i < 2; i++) {
    EXPECT_STREQ(task_info[i].cmd_str, "prog a 'b c'");
    ASSERT_EQ(task_info[i].argc, 3);
    EXPECT_STREQ(task_info[i].argv[2], "b c");
  }
}

TEST_F(StepTable, MpmdLinesInEitherOrder) {
  for (bool reversed : {false, true}) {
    make({4, 7});
    mpmd = 1;
    const char *a = "TASKID 4 left x", *b = "TASKID 7 right";
    ASSERT_EQ(jobd_store_command(reversed ? b : a), 0);
    // One of two tasks still lacks its line, so the command is not complete yet.
    EXPECT_EQ(command_read, 0);
    ASSERT_EQ(jobd_store_command(reversed ? a : b), 0);
    EXPECT_EQ(command_read, 1);
    // The id in the line picks the slot, not the order of arrival: 4 is slot 0 and 7 is slot 1.
    // The TASKID prefix is not stored.
    EXPECT_STREQ(task_info[0].cmd_str, "left x");
    EXPECT_STREQ(task_info[1].argv[0], "right");
    TearDown();
  }
}

TEST_F(StepTable, MpmdBadLines) {
  make({4, 7});
  mpmd = 1;
  EXPECT_EQ(jobd_store_command("TASKID 5 foreign"), -1);
  EXPECT_EQ(jobd_store_command("prog without prefix"), -1);
  // A repeated line replaces the first and does not complete the command.
  ASSERT_EQ(jobd_store_command("TASKID 4 first"), 0);
  ASSERT_EQ(jobd_store_command("TASKID 4 second"), 0);
  // Two lines have come for two tasks, but task 7 has none. Counting lines instead of tasks served
  // would report the command complete here.
  EXPECT_EQ(command_read, 0);
  EXPECT_STREQ(task_info[0].cmd_str, "second");
}

TEST_F(StepTable, AttachText) {
  make({3});
  task_info[0].forked_pid = 4711;
  task_info[0].attach_ppid = 4700;
  // Allocated with strdup because TearDown passes it to free.
  task_info[0].cmd_str = strdup("a.out -x");
  char *text = jobd_attach_text(&task_info[0]);
  EXPECT_STREQ(text, "3\n4711\n4700\na.out -x\n");
  free(text);
}

TEST_F(StepTable, CommonTasks) {
  make({9});
  char *one = jobd_common_tasks(0);
  EXPECT_STREQ(one, "0");
  free(one);
  TearDown();
  make({4, 5, 6});
  // The argument is a slot, not a task id. The value is the number of other tasks followed by
  // their ids, so slot 1 of 4, 5, 6 gives "2:4:6"; a lone task gives just "0".
  const char *want[] = {"2:5:6", "2:4:6", "2:4:5"};
  for (int i = 0; i < 3; i++) {
    char *t = jobd_common_tasks(i);
    EXPECT_STREQ(t, want[i]);
    free(t);
  }
}

TEST(TaskEnvItem, NameAndValue) {
  // The first equals sign splits the item, so A=b=c has the value b=c. The value ends at the first
  // blank and may be empty, but the name may not.
  struct Case {
    const char *item;
    int rc;
    const char *name, *value;
  } cases[] = {
      {"MP_DEVNUM=3", 0, "MP_DEVNUM", "3"},
      {"MP_X=a b", 0, "MP_X", "a"},
      {"MP_EMPTY=", 0, "MP_EMPTY", ""},
      {"A=b=c", 0, "A", "b=c"},
      {"=value", -1, nullptr, nullptr},
      {"NOEQUALS", -1, nullptr, nullptr},
  };
  for (const Case &c : cases) {
    char name[32], value[32];
    ASSERT_EQ(jobd_task_env_item(c.item, name, sizeof name, value, sizeof value), c.rc) << c.item;
    if (c.rc != 0) continue;
    EXPECT_STREQ(name, c.name);
    EXPECT_STREQ(value, c.value);
  }
}

TEST(TaskLimit, Rules) {
  const uint64_t inf = static_cast<uint64_t>(RLIM_INFINITY);
  const uint64_t mib8 = 8ULL << 20;
  // A scaled soft limit is multiplied by 1024, so 8 MiB becomes 8 GiB. Exceeding the hard limit
  // sets warn but does not lower the result. An infinite soft limit takes the hard one unscaled,
  // and a product that would overflow stops at inf - 1, just short of meaning unlimited. Only a
  // core limit of 0 is replaced by a fixed value.
  struct Case {
    const char *what;
    int resource;
    bool scaled;
    uint64_t soft, hard, want;
    bool warn;
  } cases[] = {
      {"stack under infinite", RLIMIT_STACK, true, mib8, inf, mib8 * 1024, false},
      {"stack under 8 MiB hard", RLIMIT_STACK, true, mib8, mib8, mib8 * 1024, true},
      {"infinite soft takes hard", RLIMIT_DATA, true, inf, 1000, 1000, false},
      {"core 0", RLIMIT_CORE, false, 0, inf, 1073740800ULL, false},
      {"core 0 under small hard", RLIMIT_CORE, false, 0, 4096, 1073740800ULL, true},
      {"core kept", RLIMIT_CORE, false, 5000, inf, 5000, false},
      {"nofile kept", RLIMIT_NOFILE, false, 1024, 4096, 1024, false},
      {"scaling saturates", RLIMIT_FSIZE, true, inf - 2, inf, inf - 1, false},
  };
  for (const Case &c : cases) {
    uint64_t out = 0;
    bool warn = false;
    jobd_task_limit(c.resource, c.scaled, c.soft, c.hard, &out, &warn);
    // Where the limit type has 32 bits, a wanted value such as 8 GiB cannot be represented, so the
    // case is not compared.
    if (inf == UINT32_MAX && c.want > inf) continue;  // 32-bit limits
    EXPECT_EQ(out, c.want) << c.what;
    EXPECT_EQ(warn, c.warn) << c.what;
  }
}

}  // namespace
