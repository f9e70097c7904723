// Variable tables: configuration files and their reader's rules, command
// substitution with %name and %child_pid, showing and checking values, and
// the tables' wire forms.
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config.h"
#include "herd_test_util.h"
#include "message.h"
#include "stream.h"
#include "tools.h"

namespace {

using herdtest::TempDir;

// Checks the variable table from outside: each test fills a Config, runs one operation and
// compares the whole table, the rewritten command, the captured output or the bytes in a pipe.
// Reader cases are rows of one list, replayed through both overloads of ReadConfiguration, with
// descriptor counts around each call to catch leaks. The stream tests share one pipe between a
// writer and a reader in the same thread, so data must be flushed before it is read, or the reader
// would block.
int open_descriptors() {
  int n = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (readdir(dir)) n++;
  closedir(dir);
  return n;
}

// One row of the reader test. A row with an errorText can still expect variables, since reading
// stops at the bad line and keeps what came before it.
struct FileCase {
  std::string name;
  std::string content;
  Config expected;        // the table after reading
  std::string errorText;  // empty when the file reads without error
};

std::vector<FileCase> file_cases() {
  // The row that uses this pins the longest piece read at once: 7 bytes of "name = " and 248 of x
  // make 255. The other 293 - 248 = 45 bytes are taken as a line of their own, which has no '='
  // and ends in an error.
  std::string longValue(293, 'x');  // "name = " + 293 bytes + newline: 301 bytes
  return {
      {"value holds equals signs", "a = b = c\n", {{"a", "b = c"}}, ""},
      {"equals signs in a row", "a==b\n", {{"a", "b"}}, ""},
      {"nothing after the sign", "a =\n", {},
       "5270-172  Expect '=' in variable definition:\na =\n\n"},
      {"nothing before the sign", "= b\n", {},
       "5270-172  Expect '=' in variable definition:\n= b\n\n"},
      {"no sign", "a b\n", {}, "5270-172  Expect '=' in variable definition:\na b\n\n"},
      {"value alone", "=y\n", {}, "5270-172  Expect '=' in variable definition:\n=y\n\n"},
      {"hyphen in the name", "a-b = 1\n", {},
       "5270-173  Invalid variable name in definition:\na-b = 1\n\n"},
      {"blank in the name", "a b = 1\n", {},
       "5270-173  Invalid variable name in definition:\na b = 1\n\n"},
      {"non-ASCII name", "\xc3\xa4 = 1\n", {},
       "5270-173  Invalid variable name in definition:\n\xc3\xa4 = 1\n\n"},
      {"hash in the value", "x = 1 # one\n", {{"x", "1 # one"}}, ""},
      {"first definition wins", "x = 1\nx = 2\n", {{"x", "1"}}, ""},
      {"comments and blank lines", "   # indented comment\n\n \t \nk=v\n#x=y\n", {{"k", "v"}}, ""},
      {"name starting with a digit", "1st = digit\n", {{"1st", "digit"}}, ""},
      {"last line without newline", "k = v", {{"k", "v"}}, ""},
      {"only C white space is trimmed", "k = \xc2\xa0v\xc2\xa0\r\n", {{"k", "\xc2\xa0v\xc2\xa0"}}, ""},
      {"definitions before an error stay", "a = 1\nbad\nb = 2\n", {{"a", "1"}},
       "5270-172  Expect '=' in variable definition:\nbad\n\n"},
      {"300-byte definition reads as two lines", "name = " + longValue + "\n",
       {{"name", std::string(248, 'x')}},
       "5270-172  Expect '=' in variable definition:\n" + std::string(45, 'x') + "\n\n"},
  };
}

// Every case from a file by name and from a descriptor, in the "C" locale
// and in C.UTF-8.
TEST(ConfigFile, ReaderRules) {
  TempDir dir;
  for (const char* locale : {"C", "C.UTF-8"}) {
    // Character classes depend on the locale, so both must give the same tables: the bytes c3 a4
    // are refused in a name and c2 a0 stay in a value either way.
    ASSERT_NE(std::setlocale(LC_ALL, locale), nullptr) << locale;
    for (const FileCase& c : file_cases()) {
      SCOPED_TRACE(std::string(locale) + ": " + c.name);
      std::string path = dir / "cfg";
      // The temporary stream is destroyed at the end of this statement, which writes the content
      // out before the file is opened below.
      std::ofstream(path, std::ios::trunc) << c.content;
      for (bool byDescriptor : {false, true}) {
        Config config;
        std::string error;
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // Counted after the open, so fd is part of both figures and only a descriptor left behind
        // by ReadConfiguration can make them differ.
        int before = open_descriptors();
        try {
          if (byDescriptor)
            config.ReadConfiguration(fd);
          else
            config.ReadConfiguration(path.c_str());
        } catch (Error& e) {
          error = e.message;
        }
        EXPECT_EQ(open_descriptors(), before);  // closed also after an error
        EXPECT_NE(fcntl(fd, F_GETFD), -1);      // the caller's descriptor stays
        close(fd);
        EXPECT_EQ(error, c.errorText);
        EXPECT_EQ(config, c.expected);
      }
    }
  }
  // The locale belongs to the whole process, so later tests would otherwise run in C.UTF-8.
  std::setlocale(LC_ALL, "C");
}

TEST(ConfigFile, MissingFileIsError170) {
  Config config;
  try {
    config.ReadConfiguration("/nonexistent/herd.cfg");
    FAIL();
  } catch (Error& e) {
    EXPECT_STREQ(e.message, "5270-170  Cannot find configuration file '/nonexistent/herd.cfg'.\n");
  }
}

TEST(ConfigFile, DefinitionMadeBeforeTheFileWins) {
  TempDir dir;
  std::ofstream(dir / "cfg") << "client = /bin/sh\nclient_prompt = $\n";
  Config config;
  config.AddVariable("client=/bin/bash");
  // First definition wins across sources too: client is already set and keeps /bin/bash, while
  // client_prompt is new and comes from the file.
  config.ReadConfiguration((dir / "cfg").c_str());
  EXPECT_EQ(config, (Config{{"client", "/bin/bash"}, {"client_prompt", "$"}}));
}

// ParseCommand rewrites its argument in place and returns true only if each % in the original text
// was resolved. Known names are replaced even when another one is unknown, and a name runs as far
// as it can, so %host_x is not %host followed by _x.
TEST(ParseCommand, Substitution) {
  struct Case {
    const char* command;
    const char* result;
    bool complete;
  } cases[] = {
      {"echo %host.", "echo h1.", true},
      {"%nosuch and %host", "%nosuch and %host", false},
      {"%host and %nosuch", "h1 and %nosuch", false},
      {"%host%host", "h1h1", true},
      {"show %percent", "show 50% of %host", true},  // values are not scanned again
      {"100%", "100%", false},
      {"%%host", "%%host", false},
      {"% host", "% host", false},
      {"%host_x", "%host_x", false},
      {"[%empty]", "[]", true},
      {"no variables", "no variables", true},
      {"%child_pid", "%child_pid", false},  // no client_pid
  };
  Config config{{"host", "h1"}, {"percent", "50% of %host"}, {"empty", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    std::string command = c.command;
    EXPECT_EQ(config.ParseCommand(command), c.complete);
    EXPECT_EQ(command, c.result);
  }
}

TEST(ParseCommand, ChildPidListsTheClientsChildren) {
  pid_t a = fork();
  if (a == 0) {
    execlp("sleep", "sleep", "30", (char*)nullptr);
    // Leaves a child whose exec failed at once, without running the test program's exit handlers
    // or flushing its copied output buffers.
    _exit(127);
  }
  pid_t b = fork();
  if (b == 0) {
    execlp("sleep", "sleep", "30", (char*)nullptr);
    _exit(127);
  }
  // The test process plays the client, so its two forks are the children to be listed.
  Config config{{"client_pid", itoa(getpid())}};
  std::string command = "kill -INT %child_pid";
  EXPECT_TRUE(config.ParseCommand(command));
  // The order of the pids is not fixed, and a blank follows each one, the last included: 41 and 42
  // may give "41 42 " or "42 41 ".
  std::set<std::string> expected{"kill -INT " + itoa(a) + " " + itoa(b) + " ",
                                 "kill -INT " + itoa(b) + " " + itoa(a) + " "};
  EXPECT_TRUE(expected.count(command)) << command;
  // A client without children gives an empty list.
  Config childless{{"client_pid", itoa(a)}};
  command = "kill %child_pid;";
  EXPECT_TRUE(childless.ParseCommand(command));
  EXPECT_EQ(command, "kill ;");
  // A client_pid that names no single process is not looked up.
  for (const char* bad : {"0", "-1", "abc", "12x", "", "99999999999"}) {
    SCOPED_TRACE(bad);
    Config odd{{"client_pid", bad}};
    command = "kill %child_pid";
    // A refused client_pid counts as an unresolved variable: the result is false and the command
    // stays as it was. The row 12x shows that digits must run to the end, and 99999999999 does not
    // fit in 32 bits.
    EXPECT_FALSE(odd.ParseCommand(command));
    EXPECT_EQ(command, "kill %child_pid");
  }
  // Killing first keeps the waits from lasting the 30 seconds of sleep, and reaping leaves no
  // zombies behind as children of this process.
  kill(a, SIGKILL);
  kill(b, SIGKILL);
  waitpid(a, nullptr, 0);
  waitpid(b, nullptr, 0);
}

TEST(ConfigShow, LinesInNameOrder) {
  Config config{{"b", "2"}, {"a", "1 %s"}};
  EXPECT_EQ(herdtest::capture_stdout([&] { config.Show(0); }), "a=1 %s\nb=2\n");
  EXPECT_EQ(herdtest::capture_stdout([&] { config.Show(1); }), "");
  TempDir dir;
  std::string log = dir / "log";
  // The file is read back straight away, so Show must have written everything out by the time it
  // returns.
  config.Show(log.c_str(), 0);
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "a=1 %s\nb=2\n");
}

TEST(ConfigCheckValue, CandidatesInAnyCase) {
  Config config{{"mode", "Fast"}};
  config.CheckValue("mode", {"slow", "FAST"});
  try {
    config.CheckValue("mode", {"a", "b"});
    FAIL();
  } catch (Error& e) {
    EXPECT_STREQ(e.message, "5270-174  The value of variable 'mode' must be one of: a b\n");
  }
  // An absent variable passes here because "" is among the candidates, and the check itself leaves
  // an entry under that name.
  config.CheckValue("absent", {"x", ""});
  EXPECT_EQ(config.count("absent"), 1u);
}

// The pipe is declared first because members are initialised in that order and both streams take
// their descriptors from it. A -1 stands for the direction a stream does not have.
class ConfigStream : public ::testing::Test {
 protected:
  herdtest::Pipe pipe;
  Stream writer{-1, pipe.w};
  Stream reader{pipe.r, -1};
};

TEST_F(ConfigStream, BytesOfATable) {
  Config config{{"b", ""}, {"a", "x"}};
  writer << config << endl;
  // A count of 2, then names and values in name order. Each string is a four-byte length that
  // includes the closing zero, then its bytes: "x" is 00 00 00 02 78 00 and "" is 00 00 00 01 00.
  // The last 0A is endl.
  EXPECT_EQ(herdtest::hex(pipe.Drain()),
            "00 00 00 02 00 00 00 02 61 00 00 00 00 02 78 00 00 00 00 02 62 00 00 00 00 01 00 0A");
}

TEST_F(ConfigStream, ReaderOverwritesAndKeeps) {
  Config sent{{"a", "1"}, {"b", "2"}};
  writer << sent << endl;
  // Reading merges into the table: b is in both and takes the sent 2, while c was not sent and
  // survives.
  Config received{{"b", "old"}, {"c", "3"}};
  reader >> received >> endl;
  EXPECT_EQ(received, (Config{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
}

TEST_F(ConfigStream, ListReaderEmptiesTheListFirst) {
  ConfigList sent{Config{{"host", "h1"}}, Config{}};
  writer << sent << endl;
  ConfigList received{Config{{"x", "1"}}, Config{}, Config{}};
  reader >> received >> endl;
  EXPECT_EQ(received, sent);
  // A count of 0 or below reads nothing more.
  writer << -3 << endl << 0 << endl;
  // The list takes the -3 and the table below takes the 0. The list ends up empty, whereas the
  // table keeps k.
  reader >> received >> endl;
  EXPECT_TRUE(received.empty());
  Config kept{{"k", "v"}};
  reader >> kept >> endl;
  EXPECT_EQ(kept, (Config{{"k", "v"}}));
}

TEST_F(ConfigStream, BrokenStreamKeepsWhatWasRead) {
  writer << 3 << "a" << "1";
  writer.Flush();
  // Three pairs were announced and one was sent. With the write end closed, the reader meets the
  // end of the data instead of waiting for the second pair.
  pipe.CloseWrite();
  Config received;
  EXPECT_THROW(reader >> received, BrokenConnection);
  EXPECT_EQ(received, (Config{{"a", "1"}}));
}

}  // namespace
