// Numbered messages, levelled output, log files and errors: built-in texts
// without a catalog, which catalog texts are taken, where each level goes,
// how a log is created (and that a planted name is left alone), and the
// failed-call text also when two threads fail at once.
#include <fcntl.h>
#include <nl_types.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "herd_test_util.h"
#include "message.h"
#include "message_texts.h"
#include "syscall_check.h"

using herdtest::capture;
using herdtest::TempDir;

namespace {

// A file that cannot be opened gives an empty string, just as an empty file does, so callers
// compare against the full expected text.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// %N in NLSPATH stands for the catalog's name, so the lookup goes into a directory that holds no
// catalog and the built-in texts must serve. setenv changes the whole process, which is why both
// callers do this inside HERD_IN_FRESH_PROCESS, ahead of their first message.
void no_catalog(const TempDir& empty) {
  setenv("NLSPATH", (empty.path + "/%N").c_str(), 1);
}

TEST(Messages, BuiltInTextsWithoutACatalog) {
  HERD_IN_FRESH_PROCESS({
    TempDir empty;
    no_catalog(empty);
    EXPECT_STREQ(get_message(130), "5270-130  Connection time-out after %d seconds.\n");
    EXPECT_STREQ(get_message(800), "%s Error near: %s<END>\n");
    EXPECT_STREQ(get_message(501), "5270-501  Ambiguous command.");
    EXPECT_STREQ(get_message(221), "5270-221  The herd root agent has reached its connection limit. \n");
    EXPECT_STREQ(get_message(916), "Filter client command outputs with regular expression");
    EXPECT_EQ(std::string(get_message(990)).substr(0, 13), "Type 'help' f");
    EXPECT_NE(get_message(12345), nullptr);
  });
}

// GetIndex numbers the table from 1 in iteration order: 100 is at position 1 and 990 at 84. The
// table keeps the identifier in front of every text, also for numbers such as 990 whose text
// get_message returns without it.
TEST(Messages, TableHoldsEightyFourNumbersInOrder) {
  ASSERT_EQ(message_catalog.size(), 84u);
  int position = 0;
  for (auto& [number, text] : message_catalog) {
    EXPECT_EQ(message_catalog.GetIndex(number), ++position);
    char id[16];
    // The identifier is 10 characters long, for example "5270-100" and two spaces, and that is the
    // length compared below.
    std::snprintf(id, sizeof id, "5270-%03d  ", number);
    EXPECT_EQ(std::strncmp(text, id, 10), 0) << number;
  }
  EXPECT_EQ(message_catalog.GetIndex(100), 1);
  EXPECT_EQ(message_catalog.GetIndex(990), 84);
}

// The catalog the build compiles holds the built-in texts at their numbers.
TEST(Messages, BuiltCatalogMatchesTheBuiltInTexts) {
  // The compiled catalog is a product of the build, so without its directory there is nothing to
  // compare and the test is skipped rather than failed.
  const char* build = std::getenv("PM_BUILD_DIR");
  if (build == nullptr) GTEST_SKIP() << "PM_BUILD_DIR not set";
  std::string path = std::string(build) + "/share/locale/C/qvx_shell.cat";
  // A name with a slash is opened as a path, so NLSPATH has no influence here. Failure is reported
  // as -1 cast to nl_catd, not as a null pointer.
  nl_catd cd = catopen(path.c_str(), 0);
  ASSERT_NE(cd, reinterpret_cast<nl_catd>(-1)) << path;
  // Catalog message numbers start at 1 and the array at 0, hence i + 1. They are positions, not
  // codes such as 130. An absent entry comes back as "missing" and so shows up in the comparison.
  for (int i = 0; i < message_text_count; i++)
    EXPECT_STREQ(catgets(cd, 1, i + 1, "missing"), message_texts[i].text) << message_texts[i].number;
  catclose(cd);
}

// A catalog in a fresh directory: message 130 and the help 901 translated
// soundly, the others with other conversions, another identifier, %n or
// argument positions.
void write_test_catalog(const TempDir& dir) {
  // Turns a message code into its number within set 1, the same position that GetIndex gives: code
  // 100 becomes "1".
  auto at = [](int code) { return std::to_string(message_catalog.GetIndex(code)); };
  // The stream is a temporary that is closed at the end of this statement, so the source file is
  // complete on disk before gencat reads it. The $quote line makes the double quote a delimiter,
  // and the doubled backslash leaves \n for gencat to translate.
  std::ofstream(dir / "shell.msg")
      << "$quote \"\n$set 1\n"
      << at(130) << " \"5270-130  Zeit um nach %d s.\\n\"\n"
      << at(131) << " \"5270-131  Variable %d.\\n\"\n"
      << at(140) << " \"5270-999  Client '%s'.\\n\"\n"
      << at(141) << " \"5270-141  %n'%s'.\\n\"\n"
      << at(142) << " \"5270-142  %1$s\\n\"\n"
      << at(901) << " \"5270-901  Hilfe\\n\"\n";
  std::string cmd = "gencat " + (dir / "qvx_shell.cat") + " " + (dir / "shell.msg");
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // The test that gives up root reads the catalog as user 65534, who must be able to enter this
  // directory.
  chmod(dir.path.c_str(), 0755);
  setenv("NLSPATH", (dir.path + "/%N").c_str(), 1);
}

TEST(Messages, CatalogTextsTakenOnlyWhenTheyFit) {
  // Number 130 keeps its single %d and is taken, and 901 is returned without its identifier. The
  // four unfit texts fall back one by one, so a bad entry does not discard the rest of the
  // catalog. Number 150 is absent from the catalog and also falls back.
  HERD_IN_FRESH_PROCESS({
    TempDir dir;
    write_test_catalog(dir);
    // The catalog path comes from the environment: root takes none.
    if (geteuid() == 0) {
      // All three user ids change, so neither the real nor the saved id is still root when the
      // catalog is looked up.
      ASSERT_EQ(setresuid(65534, 65534, 65534), 0);
    }
    EXPECT_STREQ(get_message(130), "5270-130  Zeit um nach %d s.\n");
    EXPECT_STREQ(get_message(901), "Hilfe\n");
    EXPECT_STREQ(get_message(131), "5270-131  Environment variable '%s' is not set.\n");
    EXPECT_STREQ(get_message(140), "5270-140  Client '%s' not found.\n");
    EXPECT_STREQ(get_message(141), "5270-141  Failed launching client '%s'.\n");
    EXPECT_STREQ(get_message(142), "5270-142  Prompt '%s' not found from client output.\n");
    EXPECT_STREQ(get_message(150), "5270-150  %d arguments are required to run '%s'.\n");
  });
}

// The same catalog holds a fitting translation of 130, so getting the built-in text here can only
// come from running as root.
TEST(Messages, RootTakesNoCatalogFromTheEnvironment) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  HERD_IN_FRESH_PROCESS({
    TempDir dir;
    write_test_catalog(dir);
    EXPECT_STREQ(get_message(130), "5270-130  Connection time-out after %d seconds.\n");
  });
}

TEST(Info, LevelsGoToTheirDescriptorsBehindThePrefix) {
  int old_level = info_level;
  const char* old_prefix = info_prefix;
  // The percent signs show that the prefix is printed as it stands and is not used as part of the
  // format: "%d" and "100%:" must come out unchanged.
  info_prefix = "AGENT %d 100%: ";
  info_level = 0;
  std::string err;
  // The captures are nested so that one run yields both descriptors separately: the outer one
  // takes 1, the inner one takes 2.
  std::string out = capture(1, [&] {
    err = capture(2, [] {
      info(1, "hidden %d\n", 1);
      info(0, "shown %d\n", 2);
      info(0, 601, "g");
    });
  });
  EXPECT_EQ(out, "AGENT %d 100%: shown 2\nAGENT %d 100%: 5270-601  Group g is empty and not added.\n");
  EXPECT_EQ(err, "");
  // With the limit at 3 a level 2 line passes. It goes to standard error, while levels 0 and -1 go
  // to standard output.
  info_level = 3;
  out = capture(1, [&] { err = capture(2, [] { info(2, "to stderr\n"); info(-1, "to stdout\n"); }); });
  EXPECT_EQ(out, "AGENT %d 100%: to stdout\n");
  EXPECT_EQ(err, "AGENT %d 100%: to stderr\n");
  // Level and prefix are globals shared by the tests of this process, so both are put back.
  info_level = old_level;
  info_prefix = old_prefix;
}

TEST(Info, LogIsCreatedPrivateAndAppendedLineByLine) {
  TempDir dir;
  std::string log = dir / "agent.log";
  const char* old_prefix = info_prefix;
  info_prefix = "AGENT 3: ";
  std::string err = capture(2, [&] {
    // The first call creates the file and the third must still append to it, although a name that
    // existed beforehand is refused. The level 1 line in between is dropped and leaves no trace in
    // the log.
    info(log.c_str(), 0, "x\n");
    info(log.c_str(), 1, "not at level 1\n");
    info(log.c_str(), 0, "%s %d\n", "y", 4);
  });
  info_prefix = old_prefix;
  EXPECT_EQ(err, "");
  EXPECT_EQ(read_file(log), "AGENT 3: x\nAGENT 3: y 4\n");
  struct stat st;
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Something already at the log's name (a planted link, or a file) is not
// written: the lines go to standard error.
TEST(Info, ExistingNameAtTheLogIsLeftAlone) {
  TempDir dir;
  std::string target = dir / "victim", link = dir / "link.log", plain = dir / "plain.log";
  std::ofstream(target) << "precious\n";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  std::ofstream(plain) << "old\n";
  // Three routes are tried: info on a link, info on a plain file, and Error::Show with a log path.
  // The expected lines carry no prefix, so this depends on other tests restoring info_prefix.
  std::string err = capture(2, [&] {
    info(link.c_str(), 0, "one\n");
    info(plain.c_str(), 0, "two\n");
    Error e;
    std::strcpy(e.message, "three");
    e.errorNo = 9;
    e.Show(link.c_str(), true);
  });
  EXPECT_EQ(err, "one\ntwo\nthree [errno = 9]\n");
  EXPECT_EQ(read_file(target), "precious\n");
  EXPECT_EQ(read_file(plain), "old\n");
}

TEST(Errors, RaisedWithTextAndErrno) {
  EXPECT_NO_THROW(Error());
  // errno is set right before the constructor runs, because the constructor is what picks it up.
  errno = ENOSPC;
  try {
    // Constructing an Error with a message raises it, with no throw at the call site. Only the
    // default constructor, used to fill in an Error by hand, returns normally.
    Error(130, 60);
    FAIL() << "not raised";
  } catch (const Error& e) {
    EXPECT_STREQ(e.message, "5270-130  Connection time-out after 60 seconds.\n");
    EXPECT_EQ(e.errorNo, ENOSPC);
    std::string out = herdtest::capture_stdout([&] { e.Show(true); e.Show(false); });
    // Show(true) adds the errno after the text. As the text ends in a newline, the bracket starts
    // a line of its own, and Show adds one more newline in both forms.
    EXPECT_EQ(out, std::string(e.message) + " [errno = " + std::to_string(ENOSPC) + "]\n" + e.message + "\n");
  }
  try {
    Error("%s", std::string(3000, 'l').c_str());
  } catch (const Error& e) {
    // The 3000 characters are cut to 1023, which leaves room for the terminating NUL in 1024
    // bytes.
    EXPECT_EQ(std::strlen(e.message), 1023u);
  }
}

// Composing the first message of a process includes a search for the catalog, and a failed search
// sets errno itself. The errno of the failed call must therefore be saved before the text is
// fetched: EBADF has to survive.
TEST(Errors, FirstFailedCallInAProcessKeepsItsErrno) {
  HERD_IN_FRESH_PROCESS({
    TempDir empty;
    no_catalog(empty);
    try {
      int rc = fcntl(-1, 3);
      syscall_check(rc, rc != -1, "fcntl", {-1, 3}, "!= -1");
      ADD_FAILURE() << "not raised";
    } catch (const Error& e) {
      EXPECT_STREQ(e.message, "5270-200  System call failed: fcntl(-1, 3)=-1, expected rc != -1.\n");
      EXPECT_EQ(e.errorNo, EBADF);
      EXPECT_EQ(static_cast<int>(_syscall_rc), -1);
    }
  });
}

TEST(Errors, CallTextArgumentsAndSuccess) {
  // On success the call's own value is passed through, so the check can wrap a call in place, and
  // _syscall_rc records it too.
  EXPECT_EQ(syscall_check(5, true, "accept", {3, "x"}, "!=-1"), 5);
  EXPECT_EQ(static_cast<int>(_syscall_rc), 5);
  try {
    FILE* none = nullptr;
    // A null pointer result is written as 0, and the condition text follows "rc " unchanged in the
    // message.
    syscall_check(none, none != nullptr, "popen", {"which ls", "r"}, "!= NULL");
  } catch (const Error& e) {
    EXPECT_STREQ(e.message, "5270-200  System call failed: popen(which ls, r)=0, expected rc != NULL.\n");
  }
  int object;
  char expect[64];
  // glibc's %p writes its own 0x, so the expected text has 0x twice there. snprintf builds it
  // because the object's address differs from run to run.
  std::snprintf(expect, sizeof expect, "bind(7, 0x%p, 16)", static_cast<void*>(&object));
  try {
    syscall_failed(-1, "bind", {7, static_cast<void*>(&object), 16}, "!=-1");
  } catch (const Error& e) {
    EXPECT_NE(std::strstr(e.message, expect), nullptr) << e.message;
  }
}

// Two threads whose calls fail at the same time each get their own text.
TEST(Errors, ThreadsFailingAtOnceKeepTheirOwnTexts) {
  // The loop count is part of every text, so a text left over from an earlier round is noticed as
  // well as one from the other thread. Each thread counts in its own variable, which is read only
  // after the join.
  auto fail_often = [](const char* name, int fd, int& wrong) {
    for (int i = 0; i < 2000; i++) {
      try {
        syscall_failed(-1, name, {fd, i}, "!=-1");
      } catch (const Error& e) {
        std::string want = std::string(name) + "(" + std::to_string(fd) + ", " + std::to_string(i) + ")=-1";
        if (std::strstr(e.message, want.c_str()) == nullptr) wrong++;
      }
    }
  };
  int wrong_a = 0, wrong_b = 0;
  std::thread a([&] { fail_often("listen", 11, wrong_a); });
  std::thread b([&] { fail_often("connect", 22, wrong_b); });
  a.join();
  b.join();
  EXPECT_EQ(wrong_a, 0);
  EXPECT_EQ(wrong_b, 0);
}

}  // namespace
