// Message catalog library: catalog search, level prefixes, destinations,
// caller's buffer, catalog-not-found texts, catalog text checks, settings,
// debug lines and the id table.  The library's state is per process, so each
// case runs in a child process with standard error captured in a file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sayMessage.h"

namespace {

// Tests the message library through its effects on descriptor 2, return values and the handle's
// fields. A test that touches the library's settings builds its files in the parent, then hands a
// lambda to in_child, which sets the environment, opens the catalog with initMessage_noX and
// prints. The environment has to be ready before initMessage_noX, because the search runs inside
// that call. The parent then compares the captured text and the string the lambda returned. The
// table and signature tests need no child, since they only read constants or call a plain check.
const char kName[] = "qvjobrun.cat";

// A failed gtest expectation inside the child would stay in the child's copy of the test state, so
// bodies hand their findings back as report and the parent does the checking. The value in status
// is the raw one from waitpid, to be read with WIFEXITED and WEXITSTATUS.
struct Child {
  int status = -1;
  std::string err;     // what the child wrote on descriptor 2
  std::string report;  // what the body returned
};

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs body in a child process with descriptor 2 sent to a file.
Child in_child(const std::function<std::string()> &body) {
  char errname[] = "/tmp/say_test_err.XXXXXX";
  int efd = mkstemp(errname);
  EXPECT_GE(efd, 0);
  int pfd[2];
  EXPECT_EQ(pipe(pfd), 0);
  // Text still waiting in stdio buffers would be copied by fork and written twice, once by each
  // process, so it is flushed first.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(efd, 2);
    close(pfd[0]);
    std::string r = body();
    size_t off = 0;
    while (off < r.size()) {
      ssize_t n = write(pfd[1], r.data() + off, r.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    // _exit does not flush stdio, so this must come before it. _exit is used because a normal exit
    // would run the exit handlers and static destructors inherited from the test program.
    fflush(nullptr);
    _exit(0);
  }
  // The parent has to drop its own write end, or the read loop below would never see end of file.
  // The pipe is drained before waitpid, because a child with a report larger than the pipe can
  // hold would block in write while the parent waited for it.
  close(pfd[1]);
  Child c;
  char buf[4096];
  ssize_t n;
  while ((n = read(pfd[0], buf, sizeof buf)) > 0) c.report.append(buf, static_cast<size_t>(n));
  close(pfd[0]);
  waitpid(pid, &c.status, 0);
  close(efd);
  c.err = read_file(errname);
  unlink(errname);
  return c;
}

// Sets (or, for nullptr, removes) environment variables; used in children.
void set_env(std::initializer_list<std::pair<const char *, const char *>> vars) {
  for (auto &[k, v] : vars) {
    // A null value and an empty string are different cases: nullptr unsets the variable, while ""
    // leaves it set but empty. The locale tests rely on both.
    if (v)
      setenv(k, v, 1);
    else
      unsetenv(k);
  }
}

void no_language() { set_env({{"LANG", nullptr}, {"LC_MESSAGES", nullptr}, {"LC_ALL", nullptr}}); }

// Compiles a catalog (set 1) with the given texts at path.
void make_catalog(const std::string &path, const std::map<int, std::string> &texts) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::string src = path + ".msg";
  {
    std::ofstream out(src);
    // With the quote character declared, gencat keeps leading and trailing blanks of a text. The
    // texts are copied in unescaped, so one that contains a double quote would end early. The map
    // supplies the numbers in ascending order, as the source format expects.
    out << "$set 1\n$quote \"\n";
    for (auto &[n, t] : texts) out << n << " \"" << t << "\"\n";
  }
  // gencat merges into a catalog that already exists, so an old file at this path would leave its
  // messages in the new one.
  unlink(path.c_str());
  pid_t pid = fork();
  if (pid == 0) {
    execlp("gencat", "gencat", path.c_str(), src.c_str(), static_cast<char *>(nullptr));
    // Reached only if execlp fails, for example when gencat is not installed. The status 127 then
    // makes the assertion in the parent fail.
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "gencat failed for " << path;
  unlink(src.c_str());
  // Fixes the mode whatever the umask is. When the tests run as root, the library refuses a
  // catalog that others can write, as RootUsesOnlyRootOwnedUnwritableCatalogs shows.
  chmod(path.c_str(), 0644);
}

void write_text(const std::string &path, const std::string &text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream is destroyed at the end of this statement, so the text is on file before
  // chmod and before a child looks at it.
  std::ofstream(path) << text;
  chmod(path.c_str(), 0644);
}

// Gives each test a fresh directory, created and removed in the parent. Children see the same path
// because fork copies the fixture, and whatever they change in the environment or in the library
// ends with them.
class SayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/say_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // A private catalog with exact texts, found through NLSPATH dir/%L/%N.
  void private_catalog(const std::map<int, std::string> &texts) { make_catalog(dir + "/C/" + kName, texts); }
  // With LANG set to C, the pattern dir/%L/%N becomes dir/C/qvjobrun.cat, the place where
  // private_catalog writes. The two level variables are removed so that values from the tester's
  // shell cannot change what gets printed.
  void use_private() {
    set_env({{"NLSPATH", (dir + "/%L/%N").c_str()}, {"LANG", "C"}, {"LC_MESSAGES", nullptr},
             {"MESSAGE_LEVEL", nullptr}, {"DEBUG_LEVEL", nullptr}});
  }
  CatalogHandle *open_private() {
    use_private();
    return initMessage_noX(kName, 1, jobrun_msgtbl);
  }

  std::string dir;
};

// ---- id table -------------------------------------------------------------

TEST(SayMsgTable, BlockEdges) {
  const std::pair<int, const char *> cases[] = {
      {1, "4163-000"},    {531, "4163-530"},  {532, "4163-600"},  {551, "4163-619"},  {782, "4163-850"},
      {783, "4163-900"},  {833, "4163-950"},  {834, "4163-A400"}, {841, "4163-A407"}, {842, "4163-A409"},
      {848, "4163-A415"}, {849, "4163-B001"}, {948, "4163-B100"},
  };
  // Numbers start at 1 and the table at 0, hence n - 1. The cases sit on both sides of each jump
  // in the ids: number 531 is 4163-530 but 532 is 4163-600, and 841 is A407 while 842 is A409.
  for (auto &[n, id] : cases) EXPECT_STREQ(jobrun_msgtbl[n - 1], id) << "number " << n;
}

TEST(SayMsgTable, EveryEntryIsAnIdAndUnique) {
  std::regex form("4163-([0-9]{3}|[AB][0-9]{3})");
  std::map<std::string, int> seen;
  for (int i = 0; i < JOBRUN_MSGTBL_SIZE; ++i) {
    ASSERT_NE(jobrun_msgtbl[i], nullptr) << i;
    EXPECT_TRUE(std::regex_match(jobrun_msgtbl[i], form)) << jobrun_msgtbl[i];
    // The map creates a missing entry as 0 and the increment returns the old value, so the first
    // sight of an id compares 0 with 0 and a repeat compares 1 with 0.
    EXPECT_EQ(seen[jobrun_msgtbl[i]]++, 0) << "duplicate " << jobrun_msgtbl[i];
  }
  EXPECT_EQ(seen.count("4163-A408"), 0u);
}

// ---- catalog text checks --------------------------------------------------

TEST(SayTextMatches, ConversionTable) {
  // Types of equal size may stand in for each other, so the last three rows depend on the
  // platform. Where int has 4 bytes and long and long long have 8, "%ld" is refused for an int,
  // but "%lld" is accepted for a long.
  const bool long_is_int = sizeof(long) == sizeof(int);
  const bool ll_is_long = sizeof(long long) == sizeof(long);
  struct Case {
    const char *text, *sig;
    bool ok;
  } cases[] = {
      {"plain text", "", true},
      {"100%% done", "", true},
      {"%d %i %u %x %X %o %c", "ddddddd", true},
      {"%-08.3d|%+d|% d|%#x|%'d", "ddddd", true},
      {"%hd %hhu", "dd", true},
      {"%ld %li %lu %lx", "llll", true},
      {"%lld %llu %qd", "LLL", true},
      {"%f %e %g %a %E %G %F %lf %.2f", "fffffffff", true},
      {"%s and %10.4s", "ss", true},
      {"%p", "p", true},
      {"%s %d", "sd", true},
      {"%s %d", "ds", false},   // order matters
      {"%d", "s", false},       // int where the call passes a text
      {"%s", "d", false},       // text where the call passes an int
      {"%d", "", false},        // more conversions than arguments
      {"%d", "dd", false},      // fewer conversions than arguments
      {"%d%n", "dd", false},    // never %n
      {"%hn", "d", false},
      {"%*d", "dd", false},     // '*' width
      {"%.*s", "ds", false},    // '*' precision
      {"%1$d", "d", false},     // positional
      {"%2$s %1$d", "ds", false},
      {"%Lf", "f", false},      // long double
      {"%ls", "s", false},      // wide text
      {"%p", "s", false},
      {"%s", "p", false},
      {"%m", "", false},
      {"trailing %", "", false},
      {"%ld", "d", long_is_int},
      {"%d", "l", long_is_int},
      {"%lld", "l", ll_is_long},
  };
  // The signature has one letter per argument after default promotion: d for int, l for long, L
  // for long long, f for double, s for text and p for a pointer. That is why "%hd" pairs with d.
  // "%m" takes no argument and is still refused with an empty signature.
  for (auto &c : cases) EXPECT_EQ(pm_catalog_text_matches(c.text, c.sig), c.ok) << c.text << " / " << c.sig;
  EXPECT_FALSE(pm_catalog_text_matches(nullptr, ""));
}

TEST(SayTextMatches, SignatureOfCallArguments) {
  using pm_msg_detail::signature;
  // The extra parentheses keep the preprocessor from splitting the template arguments at their
  // commas. Both char * and const char * give s, while void * gives p.
  EXPECT_STREQ((signature<int, const char *, char *, double>::value), "dssf");
  EXPECT_STREQ((signature<long long, void *>::value), "Lp");
  EXPECT_STREQ((signature<>::value), "");
}

// ---- levels and prefixes --------------------------------------------------

TEST_F(SayTest, LevelPrefixes) {
  private_catalog({{10, "hello %d"}});
  struct Case {
    unsigned level;
    const char *line;
  } cases[] = {{0, "INFO: hello 5\n"},   {1, "ATTENTION: hello 5\n"}, {2, "ERROR: hello 5\n"},
               {3, "SEVERE: hello 5\n"}, {4, "hello 5\n"},            {7, " : hello 5\n"}};
  for (auto &c : cases) {
    Child ch = in_child([&] {
      CatalogHandle *h = open_private();
      // The default level is 1, which would drop the INFO case at level 0.
      setMessageLevel_noX(0);
      return std::to_string(_sayMessage_noX(c.level, h, 10, 5));
    });
    EXPECT_EQ(ch.err, c.line) << "level " << c.level;
    // The return value counts the whole line with prefix and newline: "INFO: hello 5\n" gives 14.
    EXPECT_EQ(ch.report, std::to_string(strlen(c.line)));
  }
}

// A message is printed when its level is at least the message level. With the level at 2, calls 0
// and 1 leave no trace, and the argument in each line shows which calls got through.
TEST_F(SayTest, MessageLevelDropsLowerLevels) {
  private_catalog({{10, "hello %d"}});
  Child ch = in_child([&] {
    CatalogHandle *h = open_private();
    setMessageLevel_noX(2);
    for (unsigned l = 0; l <= 3; ++l) _sayMessage_noX(l, h, 10, static_cast<int>(l));
    return std::string();
  });
  EXPECT_EQ(ch.err, "ERROR: hello 2\nSEVERE: hello 3\n");
}

// A number that the catalog lacks is reported by its id: 551 is entry 550 of the table, 4163-619.
// A number past the end of the table, such as 5000, is printed as it is, so the table is not read
// out of range. The call's arguments do not appear.
TEST_F(SayTest, MissingNumberPrintsFallbackWithId) {
  private_catalog({{10, "hello %d"}});
  Child ch = in_child([&] {
    CatalogHandle *h = open_private();
    _sayMessage_noX(MSG_ERROR, h, 551, "ignored", 3);
    _sayMessage_noX(MSG_ERROR, h, 5000, 3);  // outside the table
    return std::string();
  });
  EXPECT_EQ(ch.err,
            "ERROR: Message number 4163-619 not found in Message Catalog.\n\n"
            "ERROR: Message number 5000 not found in Message Catalog.\n\n");
}

// A text from the catalog becomes a format string, so one that does not fit the arguments would
// make the formatting read wrong types. Message 22 shows both outcomes: ("x", 3) fits "%s is %d"
// and prints, while (3, "x") gives the fallback text with id 4163-021.
TEST_F(SayTest, CatalogTextOnlyUsedWhenItTakesTheArguments) {
  private_catalog({{20, "value %s"}, {21, "count %d%n"}, {22, "%s is %d"}, {23, "%1$d"}});
  Child ch = in_child([&] {
    CatalogHandle *h = open_private();
    _sayMessage_noX(MSG_ERROR, h, 20, 7);
    _sayMessage_noX(MSG_ERROR, h, 21, 7, 8);
    _sayMessage_noX(MSG_ERROR, h, 22, "x", 3);
    _sayMessage_noX(MSG_ERROR, h, 22, 3, "x");
    _sayMessage_noX(MSG_ERROR, h, 23, 3);
    return std::string();
  });
  EXPECT_EQ(ch.err,
            "ERROR: Message number 4163-019 not found in Message Catalog.\n\n"
            "ERROR: Message number 4163-020 not found in Message Catalog.\n\n"
            "ERROR: x is 3\n"
            "ERROR: Message number 4163-021 not found in Message Catalog.\n\n"
            "ERROR: Message number 4163-022 not found in Message Catalog.\n\n");
  // A crash while formatting would end the child by signal, which the captured text alone might
  // not reveal.
  EXPECT_TRUE(WIFEXITED(ch.status) && WEXITSTATUS(ch.status) == 0);
}

// ---- the built catalog and no catalog -------------------------------------

TEST(SayBuilt, OpensTheBuiltCatalogQuietly) {
  // The catalog is found through the caller's NLSPATH, which this test neither sets nor guesses,
  // so without it there is nothing to check.
  if (getenv("NLSPATH") == nullptr) GTEST_SKIP() << "NLSPATH of the built catalog not set";
  Child ch = in_child([] {
    no_language();
    setenv("LANG", "C", 1);
    CatalogHandle *h = initMessage_noX(kName, 1, jobrun_msgtbl);
    std::string r = std::to_string(h->cat_found);
    _sayMessage_noX(MSG_ERROR, h, 1, "pm_test", 77);
    return r;
  });
  EXPECT_EQ(ch.report, "1");
  // Searching back from position 0 tests for a prefix. As the capture starts before
  // initMessage_noX, this also shows that opening the catalog printed nothing.
  EXPECT_EQ(ch.err.rfind("ERROR: ", 0), 0u) << ch.err;
  EXPECT_NE(ch.err.find("pm_test"), std::string::npos) << ch.err;
  EXPECT_NE(ch.err.find("77"), std::string::npos) << ch.err;
}

// Even when no catalog is found, initMessage_noX returns a handle that can be used, with cat_found
// at 0. Later messages then print the not-found text with the id of the number asked for, here 551
// as 4163-619.
TEST(SayNoCatalog, InitialisationTextsAndIdsOnly) {
  Child ch = in_child([] {
    set_env({{"NLSPATH", nullptr}, {"MESSAGE_LEVEL", nullptr}});
    no_language();
    CatalogHandle *h = initMessage_noX(kName, 1, jobrun_msgtbl);
    // Divides the output of the initialisation from that of the message, so a line printed by the
    // wrong call would fail the comparison.
    fputs("--\n", stderr);
    _sayMessage_noX(MSG_INFO, h, 551, 1);  // level 0 is below message_level 1, printed all the same
    return std::to_string(h->cat_found);
  });
  EXPECT_EQ(ch.report, "0");
  EXPECT_EQ(ch.err,
            "ERROR : NLSPATH is not set\n"
            "ERROR : Cannot locate message catalog (qvjobrun.cat) using current NLSPATH\n"
            "INFO  : If NLSPATH is set correctly and catalog exists, check LANG or LC_MESSAGES variables\n"
            "(C) Opening of \"qvjobrun.cat\" message catalog failed\n"
            "\nMessage catalog not found during Catalog Initialization Routine.\n"
            "Your NLSPATH is probably not set correctly. Message Catalog name = \"qvjobrun.cat\".\n"
            "current NLSPATH = \"\".\n"
            "NLSPATH strings after expansion of variables = \"\n\"\n"
            "If NLSPATH is set correctly, check LANG or LC_MESSAGES variables\n"
            "--\n"
            "\nMessage catalog not found. Searching for message \"4163-619\".\n"
            "Your NLSPATH is probably not set correctly. Message Catalog name = \"qvjobrun.cat\".\n"
            "current NLSPATH = \"\".\n"
            "NLSPATH strings after expansion of variables = \"\n\"\n"
            "If NLSPATH is set correctly and catalog exists, check LANG or LC_MESSAGES variables\n");
}

// ---- the NLSPATH search ---------------------------------------------------

TEST_F(SayTest, LanguageReplacesFirstL) {
  make_catalog(dir + "/b/" + kName, {{10, "from b"}});
  Child ch = in_child([&] {
    // The first entry becomes dir/a/de/qvjobrun.cat, which does not exist, and the second is found
    // as dir/b/qvjobrun.cat. print_string lists the paths tried without success, each after a
    // newline, so it holds just the first one.
    set_env({{"NLSPATH", (dir + "/a/%L/%N:" + dir + "/b/%N").c_str()}, {"LANG", "de"}, {"LC_MESSAGES", nullptr}});
    CatalogHandle *h = initMessage_noX(kName, 1, jobrun_msgtbl);
    _sayMessage_noX(MSG_PLAIN, h, 10);
    return std::string(h->print_string);
  });
  EXPECT_EQ(ch.report, "\n" + dir + "/a/de/" + kName);
  EXPECT_EQ(ch.err, "from b\n");
}

// With no language, "/a/%L/%N" loses "/%L" and becomes "/a/%N", so no doubled slash remains.
// Catalogs exist in both places, which makes the text "from a" prove that the first entry matched,
// and the empty print_string prove that nothing was tried before it.
TEST_F(SayTest, NoLanguageRemovesLWithTheCharacterBefore) {
  make_catalog(dir + "/a/" + kName, {{10, "from a"}});
  make_catalog(dir + "/b/" + kName, {{10, "from b"}});
  Child ch = in_child([&] {
    set_env({{"NLSPATH", (dir + "/a/%L/%N:" + dir + "/b/%N").c_str()}});
    no_language();
    CatalogHandle *h = initMessage_noX(kName, 1, jobrun_msgtbl);
    _sayMessage_noX(MSG_PLAIN, h, 10);
    return std::string(h->print_string);
  });
  EXPECT_EQ(ch.report, "");
  EXPECT_EQ(ch.err, "from a\n");
}

// Only the first %L and %N are replaced; a leading %L goes alone.
TEST_F(SayTest, OnlyFirstEscapesAndLeadingL) {
  make_catalog(dir + "/b/" + kName, {{10, "from b"}});
  struct Case {
    const char *lang;
    std::string nlspath, tried;
  } cases[] = {
      // Not found in "de", then not in the C fallback either.
      {"de", dir + "/a/%L/%L/%N/%N",
       "\n" + dir + "/a/de/%L/" + kName + "/%N" + "\n" + dir + "/a/C/%L/" + kName + "/%N"},
      {nullptr, "%L" + dir + "/b/%N", ""},
  };
  // For "de", a/%L/%L/%N/%N turns into a/de/%L/qvjobrun.cat/%N with the second escapes left as
  // plain text, and the same path with C follows as the fallback. In the other case %L opens the
  // string, so there is no character before it to remove and the entry becomes dir/b/%N.
  for (auto &c : cases) {
    Child ch = in_child([&] {
      no_language();
      set_env({{"NLSPATH", c.nlspath.c_str()}, {"LANG", c.lang}});
      CatalogHandle *h = initMessage_noX(kName, 1, jobrun_msgtbl);
      return std::to_string(h->cat_found) + std::string(h->print_string);
    });
    EXPECT_EQ(ch.report, (c.lang ? "0" : "1") + c.tried) << c.nlspath;
  }
}

// Locales without a catalog of their own use the C catalog, quietly; a
// locale with its own catalog keeps it.
TEST_F(SayTest, LocalesWithoutTheirOwnCatalogUseTheCCatalog) {
  private_catalog({{10, "from C"}});
  make_catalog(dir + "/fr_FR.UTF-8/" + kName, {{10, "from fr"}});
  struct Case {
    const char *lang, *lc_messages, *text;
  } cases[] = {
      {nullptr, nullptr, "from C\n"},        {"C", nullptr, "from C\n"},
      {"POSIX", nullptr, "from C\n"},        {"C.UTF-8", nullptr, "from C\n"},
      {"en_US.UTF-8", nullptr, "from C\n"},  {"de_DE.UTF-8", nullptr, "from C\n"},
      {"", nullptr, "from C\n"},             {"C", "de_DE.UTF-8", "from C\n"},
      {"fr_FR.UTF-8", nullptr, "from fr\n"}, {"de_DE.UTF-8", "fr_FR.UTF-8", "from fr\n"},
  };
  for (auto &c : cases) {
    Child ch = in_child([&] {
      // use_private sets LANG to C, so the values of the case must be applied after it. An empty
      // LANG behaves like an unset one, and LC_MESSAGES outranks LANG: C with de_DE.UTF-8 looks
      // for the German catalog first and ends at the C one.
      use_private();
      set_env({{"LANG", c.lang}, {"LC_MESSAGES", c.lc_messages}});
      CatalogHandle *h = initMessage_noX(kName, 1, jobrun_msgtbl);
      _sayMessage_noX(MSG_PLAIN, h, 10);
      return std::string();
    });
    EXPECT_EQ(ch.err, c.text) << (c.lang ? c.lang : "unset") << " / " << (c.lc_messages ? c.lc_messages : "unset");
  }
}

// A chosen language wins over the environment; one that could leave the
// catalog directories counts as none; nullptr reads LC_ALL first.
TEST_F(SayTest, ChosenLanguage) {
  private_catalog({{10, "from C"}});
  make_catalog(dir + "/fr/" + kName, {{10, "from fr"}});
  make_catalog(dir + "/x/fr/" + kName, {{10, "escaped"}});
  struct Case {
    const char *chosen, *lc_all, *text;
  } cases[] = {
      {"fr", nullptr, "from fr\n"},  {"de", nullptr, "from C\n"},   {"x/fr", nullptr, "from C\n"},
      {"..", nullptr, "from C\n"},   {nullptr, "fr", "from fr\n"},  {nullptr, "x/fr", "from C\n"},
      {nullptr, "", "from C\n"},
  };
  // The catalog under x/fr really exists, so a language holding a slash would print "escaped" if
  // it were put into the path. LANG is "de", which has no catalog here, so "from C" means that the
  // choice and LC_ALL were both passed over or had no catalog either.
  for (auto &c : cases) {
    Child ch = in_child([&] {
      use_private();
      set_env({{"LANG", "de"}, {"LC_ALL", c.lc_all}});
      // Has to come before initMessage_noX, since the language goes into the paths during the
      // search.
      setMessageLanguage_noX(c.chosen);
      CatalogHandle *h = initMessage_noX(kName, 1, jobrun_msgtbl);
      _sayMessage_noX(MSG_PLAIN, h, 10);
      return std::string();
    });
    EXPECT_EQ(ch.err, c.text) << (c.chosen ? c.chosen : "nullptr") << " / " << (c.lc_all ? c.lc_all : "unset");
  }
}

TEST_F(SayTest, LcMessagesWinsOverLang) {
  make_catalog(dir + "/fr/" + kName, {{10, "from fr"}});
  make_catalog(dir + "/de/" + kName, {{10, "from de"}});
  Child ch = in_child([&] {
    set_env({{"NLSPATH", (dir + "/%L/%N").c_str()}, {"LANG", "de"}, {"LC_MESSAGES", "fr"}});
    CatalogHandle *h = initMessage_noX(kName, 1, jobrun_msgtbl);
    _sayMessage_noX(MSG_PLAIN, h, 10);
    return std::string();
  });
  EXPECT_EQ(ch.err, "from fr\n");
}

// A found file that is not a catalog shows which branch opened it.
TEST_F(SayTest, BranchByLanguageValue) {
  write_text(dir + "/C/" + kName, "not a catalog\n");
  write_text(dir + "/de/" + kName, "not a catalog\n");
  write_text(dir + "/C.UTF-8/" + kName, "not a catalog\n");
  struct Case {
    const char *lang, *lc_messages, *line;
  } cases[] = {
      {"de", "C", "(C) Opening of \"qvjobrun.cat\" message catalog failed\n"},
      {"de", nullptr, "(NLS) Opening of \"qvjobrun.cat\" message catalog failed\n"},
      {"C.UTF-8", nullptr, "(C) Opening of \"qvjobrun.cat\" message catalog failed\n"},
  };
  // Plain text files are found but cannot be opened as catalogs, and the resulting line names the
  // branch: (C) for C and C.UTF-8, (NLS) for de. LC_MESSAGES set to C takes the C branch even
  // though LANG is de.
  for (auto &c : cases) {
    Child ch = in_child([&] {
      set_env({{"NLSPATH", (dir + "/%L/%N").c_str()}, {"LANG", c.lang}, {"LC_MESSAGES", c.lc_messages}});
      CatalogHandle *h = initMessage_noX(kName, 1, jobrun_msgtbl);
      _sayMessage_noX(MSG_ERROR, h, 3, 1);  // found but not open: the fallback text
      return std::to_string(h->cat_found);
    });
    // cat_found says that a file was found, not that it could be opened. Message 3 therefore gets
    // the short fallback text with id 4163-002 instead of the long catalog-not-found text.
    EXPECT_EQ(ch.report, "1");
    EXPECT_EQ(ch.err, std::string(c.line) + "ERROR: Message number 4163-002 not found in Message Catalog.\n\n")
        << c.lang << " / " << (c.lc_messages ? c.lc_messages : "-");
  }
}

// The NLSPATH entry has no %N and names a directory, so the library appends the catalog name and
// tries again. The directory itself stays in print_string as a failed path, although the search
// succeeded through it.
TEST_F(SayTest, DirectoryIsRetriedWithTheName) {
  make_catalog(dir + "/d/" + kName, {{10, "in dir"}});
  Child ch = in_child([&] {
    set_env({{"NLSPATH", (dir + "/d").c_str()}, {"LANG", "C"}});
    CatalogHandle *h = initMessage_noX(kName, 1, jobrun_msgtbl);
    _sayMessage_noX(MSG_PLAIN, h, 10);
    return std::string(h->print_string);
  });
  EXPECT_EQ(ch.err, "Message catalog path is a directory. Appending \"/qvjobrun.cat\" and retrying\nin dir\n");
  EXPECT_EQ(ch.report, "\n" + dir + "/d");
}

// Each skipped entry fails one check only: /dev/null is no regular file, and other.cat is regular
// but has the wrong last component. The search goes on after both, and both are recorded as tried.
TEST_F(SayTest, NameMismatchAndNonRegularFileAreSkipped) {
  write_text(dir + "/other.cat", "x");
  make_catalog(dir + "/b/" + kName, {{10, "from b"}});
  Child ch = in_child([&] {
    set_env({{"NLSPATH", ("/dev/null:" + dir + "/other.cat:" + dir + "/b/%N").c_str()}, {"LANG", "C"}});
    CatalogHandle *h = initMessage_noX(kName, 1, jobrun_msgtbl);
    _sayMessage_noX(MSG_PLAIN, h, 10);
    return std::string(h->print_string);
  });
  EXPECT_EQ(ch.err,
            "Message catalog found but not a regular file\n"
            "Message catalog name does not match name in NLSPATH\n"
            "from b\n");
  EXPECT_EQ(ch.report, "\n/dev/null\n" + dir + "/other.cat");
}

// Both entries fail, and since the language is already C there is no second round with C. The list
// has two paths, where a language such as "de" would also add the C ones.
TEST_F(SayTest, NothingFoundAlongNlspath) {
  Child ch = in_child([&] {
    set_env({{"NLSPATH", (dir + "/x/%N:" + dir + "/y/%L/%N").c_str()}, {"LANG", "C"}, {"LC_MESSAGES", nullptr}});
    CatalogHandle *h = initMessage_noX(kName, 1, jobrun_msgtbl);
    return std::string(h->print_string);
  });
  std::string tried = "\n" + dir + "/x/" + kName + "\n" + dir + "/y/C/" + kName;
  EXPECT_EQ(ch.report, tried);
  EXPECT_EQ(ch.err.rfind("ERROR : Cannot locate message catalog (qvjobrun.cat) using current NLSPATH\n"
                         "INFO  : If NLSPATH is set correctly and catalog exists, check LANG or LC_MESSAGES "
                         "variables\n(C) Opening of \"qvjobrun.cat\" message catalog failed\n",
                         0),
            0u)
      << ch.err;
  // The message quotes NLSPATH as it was set, with %L and %N unreplaced, while the expanded paths
  // are listed separately.
  EXPECT_NE(ch.err.find("current NLSPATH = \"" + dir + "/x/%N:" + dir + "/y/%L/%N\""), std::string::npos);
}

// Needs root because chown does, and because the ownership rule is checked for a root process. The
// catalogs w and u each break one half of the rule, by mode and by owner, and b, made by root with
// mode 0644, is the one used.
TEST_F(SayTest, RootUsesOnlyRootOwnedUnwritableCatalogs) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  make_catalog(dir + "/w/" + kName, {{10, "writable"}});
  chmod((dir + "/w/" + kName).c_str(), 0666);
  make_catalog(dir + "/u/" + kName, {{10, "other owner"}});
  ASSERT_EQ(chown((dir + "/u/" + kName).c_str(), 65534, 65534), 0);
  make_catalog(dir + "/b/" + kName, {{10, "trusted"}});
  Child ch = in_child([&] {
    set_env({{"NLSPATH", (dir + "/w/%N:" + dir + "/u/%N:" + dir + "/b/%N").c_str()}, {"LANG", "C"}});
    CatalogHandle *h = initMessage_noX(kName, 1, jobrun_msgtbl);
    _sayMessage_noX(MSG_PLAIN, h, 10);
    return std::string();
  });
  EXPECT_EQ(ch.err, "Message catalog \"" + dir + "/w/" + kName +
                        "\" is not owned by root or is writable by others: not used\n"
                        "Message catalog \"" + dir + "/u/" + kName +
                        "\" is not owned by root or is writable by others: not used\n"
                        "trusted\n");
}

// ---- settings -------------------------------------------------------------

TEST_F(SayTest, MessageLevelFromEnvironmentIsCapped) {
  private_catalog({{10, "x"}});
  for (const char *v : {"9", "-1", "2"}) {
    Child ch = in_child([&] {
      use_private();
      setenv("MESSAGE_LEVEL", v, 1);
      initMessage_noX(kName, 1, jobrun_msgtbl);
      // The call returns the level it replaces, which is how the tests read the current one. Both
      // "9" and "-1" come out as 3, the highest level.
      return std::to_string(setMessageLevel_noX(0));
    });
    EXPECT_EQ(ch.report, std::string(v) == "2" ? "2" : "3") << "MESSAGE_LEVEL " << v;
  }
}

// Results lag one step behind, since each call returns the level before it. The third value, 2,
// shows that asking for 1 changed nothing, and the last, 3, that 7 was cut to the highest level.
TEST_F(SayTest, SetMessageLevelRule) {
  private_catalog({{10, "x"}});
  Child ch = in_child([&] {
    open_private();
    setMessageLevel_noX(0);  // other tests of this process may have moved it
    std::string r;
    r += std::to_string(setMessageLevel_noX(2)) + ",";   // 0 -> 2
    r += std::to_string(setMessageLevel_noX(1)) + ",";   // equals MESSAGE_LEVEL default: stays 2
    r += std::to_string(setMessageLevel_noX(0)) + ",";   // 2 -> 0
    r += std::to_string(setMessageLevel_noX(7)) + ",";   // 0 -> capped 3
    r += std::to_string(setMessageLevel_noX(0));
    return r;
  });
  EXPECT_EQ(ch.report, "0,2,2,0,3");
}

// The ignored request follows the variable and is not fixed at 1: with MESSAGE_LEVEL at 2, asking
// for 2 leaves the level at 0, as the final returned 0 shows.
TEST_F(SayTest, SetMessageLevelKeepsLevelEqualToMessageLevelVariable) {
  private_catalog({{10, "x"}});
  Child ch = in_child([&] {
    use_private();
    setenv("MESSAGE_LEVEL", "2", 1);
    initMessage_noX(kName, 1, jobrun_msgtbl);
    std::string r = std::to_string(setMessageLevel_noX(0)) + ",";  // 2 -> 0
    r += std::to_string(setMessageLevel_noX(2)) + ",";             // equals MESSAGE_LEVEL: stays 0
    r += std::to_string(setMessageLevel_noX(1));
    return r;
  });
  EXPECT_EQ(ch.report, "2,0,0");
}

// Each call returns the mask before it, except for an unknown operation, which returns 0 and
// changes nothing. Operation 0 adds, 1 removes, 2 replaces and 3 only reads. Traced: 1, set to 4,
// plus 9 gives 13, minus 4 gives 9, and 0xf2 adds only bit 2 and gives 11.
TEST(SayDestinations, Operations) {
  Child ch = in_child([] {
    std::string r;
    r += std::to_string(setMessageDestination_noX(4, 2)) + ",";  // only the log file; before: stderr
    r += std::to_string(setMessageDestination_noX(0, 3)) + ",";  // report
    r += std::to_string(setMessageDestination_noX(9, 0)) + ",";  // add stderr and buffer
    r += std::to_string(setMessageDestination_noX(4, 1)) + ",";  // remove the log file
    r += std::to_string(setMessageDestination_noX(2, 5)) + ",";  // unknown operation
    r += std::to_string(setMessageDestination_noX(0xf0 | 2, 0)) + ",";  // only bits 1, 2, 4, 8 count
    r += std::to_string(setMessageDestination_noX(0, 3));
    return r;
  });
  EXPECT_EQ(ch.report, "1,4,4,13,0,9,11");
}

// In the log each message follows a line with the date and time and starts with a blank, which the
// terminal form lacks. The fallback text for a missing number takes the same path. With only the
// file as destination, descriptor 2 must stay empty.
TEST_F(SayTest, LogFileHasTimeLine) {
  private_catalog({{10, "logged %s"}});
  std::string log = dir + "/log";
  Child ch = in_child([&] {
    CatalogHandle *h = open_private();
    if (setMessageLog_noX(log.c_str()) == nullptr) return std::string("no log");
    setMessageDestination_noX(MSG_DEST_FILE, 2);
    _sayMessage_noX(MSG_SEVERE, h, 10, "this");
    _sayMessage_noX(MSG_ERROR, h, 11);
    return std::string();
  });
  EXPECT_EQ(ch.report, "");
  EXPECT_EQ(ch.err, "");
  // The day of the month is padded with a blank below 10, hence the class [ 123] for its first
  // character.
  std::regex form(
      "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 123][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\n SEVERE: logged this\n"
      "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 123][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\n"
      " ERROR: Message number 4163-010 not found in Message Catalog.\n\n");
  std::string got = read_file(log);
  EXPECT_TRUE(std::regex_match(got, form)) << got;
  struct stat st;
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  // The library creates the log so that only its owner can read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The buffer limits only the copy placed in it. Descriptor 2 gets the whole text and the warning,
// and the return value is the full length: 7 for "ERROR: ", 100 for the text and 1 for the newline
// make 108.
TEST_F(SayTest, SmallCallersBufferIsCutAndWarned) {
  private_catalog({{30, "%s"}});
  Child ch = in_child([&] {
    CatalogHandle *h = open_private();
    char area[48];
    memset(area, 'Z', sizeof area);
    // The library is told 32 of the 48 bytes, so the 16 behind them keep their Z unless something
    // writes past the limit.
    setMessageBuffer(area, 32);
    setMessageDestination_noX(MSG_DEST_STDERR | MSG_DEST_BUFFER, 2);
    std::string text(100, 'm');
    int n = _sayMessage_noX(MSG_ERROR, h, 30, text.c_str());
    return std::to_string(n) + "|" + std::string(area, sizeof area);
  });
  std::string text(100, 'm');
  EXPECT_EQ(ch.err, "ERROR: " + text + "\nATTENTION : Message 4163-029 from catalog bigger than users buffer\n");
  // A cut message still ends in a newline and a zero byte: 7 + 23 + 1 + 1 = 32.
  std::string expect_buf = "ERROR: " + std::string(23, 'm') + "\n" + std::string(1, '\0') + std::string(16, 'Z');
  EXPECT_EQ(ch.report, "108|" + expect_buf);
}

TEST_F(SayTest, CallersBufferHoldsWholeMessage) {
  private_catalog({{10, "short %d"}});
  Child ch = in_child([&] {
    CatalogHandle *h = open_private();
    char area[64];
    memset(area, 'Z', sizeof area);
    setMessageBuffer(area, sizeof area);
    setMessageDestination_noX(MSG_DEST_BUFFER, 2);
    int n = _sayMessage_noX(MSG_ATTENTION, h, 10, 42);
    // Joining area as a C string relies on the library having ended it with a zero byte. The
    // length 20 is 11 for "ATTENTION: ", 8 for "short 42" and 1 for the newline, without the zero
    // byte.
    return std::to_string(n) + "|" + area;
  });
  EXPECT_EQ(ch.err, "");
  EXPECT_EQ(ch.report, "20|ATTENTION: short 42\n");
}

// The not-found text obeys the buffer limit too. Unlike the form on descriptor 2, it starts
// without an empty line.
TEST(SayNoCatalog, CallersBufferGetsCutNotFoundText) {
  Child ch = in_child([] {
    set_env({{"NLSPATH", nullptr}});
    no_language();
    setMessageDestination_noX(MSG_DEST_BUFFER, 2);  // quiet initialisation
    CatalogHandle *h = initMessage_noX(kName, 1, jobrun_msgtbl);
    char area[64];
    setMessageBuffer(area, sizeof area);
    setMessageDestination_noX(MSG_DEST_BUFFER | MSG_DEST_STDERR, 2);
    setMessageDestination_noX(MSG_DEST_STDERR, 1);
    _sayMessage_noX(MSG_ERROR, h, 2, 1);
    return std::string(area);
  });
  EXPECT_EQ(ch.err, "");
  std::string full = "Message catalog not found. Searching for message \"4163-001\".\nYour";
  // Of the 64 bytes, one goes to the newline and one to the zero byte, leaving 62 characters. The
  // first line with its newline takes 61, so the text stops after the "Y" of "Your".
  EXPECT_EQ(ch.report, full.substr(0, 62) + "\n");
}

// Closing twice returns 0 both times. The handle is still passed to _sayMessage_noX afterwards, so
// its memory has to stay readable after closing. A closed handle and a null one give the same
// text.
TEST(SayHandles, ClosedOrMissingHandle) {
  Child ch = in_child([] {
    set_env({{"NLSPATH", nullptr}});
    no_language();
    // An empty mask silences the initialisation, so the captured text holds only what the two
    // message calls print. The destination is switched back afterwards.
    setMessageDestination_noX(0, 2);
    CatalogHandle *h = initMessage_noX(kName, 1, jobrun_msgtbl);
    setMessageDestination_noX(MSG_DEST_STDERR, 2);
    std::string r = std::to_string(closeMessage_noX(h)) + ",";
    r += std::to_string(closeMessage_noX(h));
    _sayMessage_noX(MSG_ERROR, h, 1, "a", 1);
    _sayMessage_noX(MSG_ERROR, nullptr, 1, "a", 1);
    return r;
  });
  const std::string text =
      "INTERNAL ERROR : catalog was closed, or catalog was not initialized.\n sayMessage will not print the error "
      "message.\n";
  EXPECT_EQ(ch.report, "0,0");
  EXPECT_EQ(ch.err, text + text);
}

// ---- debug lines ----------------------------------------------------------

TEST(SayDebug, LevelFromEnvironmentAndModes) {
  Child ch = in_child([] {
    set_env({{"NLSPATH", nullptr}, {"DEBUG_LEVEL", "2"}});
    no_language();
    setMessageDestination_noX(0, 2);
    initMessage_noX(kName, 1, jobrun_msgtbl);
    setMessageDestination_noX(MSG_DEST_STDERR, 2);
    // In mode 0 a line appears when its level is not above the debug level. Each line begins with
    // its own level and the current one, as in D1<L2>.
    for (int l = 1; l <= 3; ++l) _sayDebug_noX(l, "level %d", l);
    fputs("--\n", stderr);
    setDebugMode_noX(1);
    setDebugLevel_noX(4);
    // In mode 1 the level is a bit mask: a line appears when it shares a bit with 4. So 4, 5 and 6
    // are printed, while 1, 2 and 8 are not, although 1 and 2 would pass in mode 0.
    for (int l : {1, 2, 4, 5, 6, 8}) _sayDebug_noX(l, "bit %d", l);
    setMessageDestination_noX(MSG_DEST_STDERR, 1);
    _sayDebug_noX(4, "not shown");
    return std::string();
  });
  EXPECT_EQ(ch.err, "D1<L2>: level 1\nD2<L2>: level 2\n--\nD4<L4>: bit 4\nD5<L4>: bit 5\nD6<L4>: bit 6\n");
}

// Negative levels are kept as given, and -2 is not above -1, so the line appears in mode 0. The
// returned 12 is the length of "D-2<L-1>: x" with its newline.
TEST(SayDebug, SetDebugLevelReturnsPrevious) {
  Child ch = in_child([] {
    std::string r = std::to_string(setDebugLevel_noX(3)) + ",";
    r += std::to_string(setDebugLevel_noX(-1)) + ",";
    setDebugMode_noX(7);  // anything but 1 is mode 0
    r += std::to_string(_sayDebug_noX(-2, "x"));
    return r;
  });
  EXPECT_EQ(ch.report, "0,3,12");
  EXPECT_EQ(ch.err, "D-2<L-1>: x\n");
}

// ---- outer lock -----------------------------------------------------------

TEST_F(SayTest, OuterLockKeepsMessagesTogether) {
  private_catalog({{10, "line %d"}});
  Child ch = in_child([&] {
    CatalogHandle *h = open_private();
    std::atomic<bool> started{false};
    // The thread that holds the lock can still print messages and debug lines, so the library's
    // own locking must allow the same thread to enter again. Other threads wait until UnlockMsg.
    LockMsg();
    std::thread other([&] {
      started = true;
      _sayMessage_noX(MSG_ERROR, h, 10, 3);
    });
    while (!started) std::this_thread::yield();
    _sayMessage_noX(MSG_ERROR, h, 10, 1);
    _sayDebug_noX(0, "between");
    _sayMessage_noX(MSG_ERROR, h, 10, 2);
    UnlockMsg();
    // Joining before UnlockMsg would hang, because the other thread cannot finish its message
    // while the lock is held. Its line must therefore come last, however early that thread
    // started.
    other.join();
    return std::string();
  });
  EXPECT_EQ(ch.err, "ERROR: line 1\nD0<L0>: between\nERROR: line 2\nERROR: line 3\n");
}

}  // namespace
