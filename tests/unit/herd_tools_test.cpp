// The process and host utilities: words of a line, program lookup through
// `which`, children found and signalled through `ps` (real ones and stubs
// that print anything), host names, and no helper left behind as a zombie.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "message.h"
#include "tools.h"

namespace {

// Gives the message of the Error that body throws, or an empty string if it ends normally, so
// comparing with an expected message also fails when nothing was thrown. Other exception types
// pass through.
std::string error_text(const std::function<void()>& body) {
  try {
    body();
  } catch (Error& e) {
    return e.message;
  }
  return "";
}

// A directory of stub programs put first on the search path; PATH and PWD
// are restored afterwards.
class StubDir {
 public:
  StubDir() {
    char name[] = "/tmp/herd-stub-XXXXXX";
    if (!mkdtemp(name)) std::abort();
    dir = name;
    const char* path = std::getenv("PATH");
    // Copied before setenv below, which may invalidate the pointer that getenv returned.
    oldPath = path ? path : "/usr/bin:/bin";
    const char* pwd = std::getenv("PWD");
    // Keeps an unset PWD apart from an empty one, so that the destructor can put back either
    // state.
    hadPwd = pwd != nullptr;
    if (pwd) oldPwd = pwd;
    setenv("PATH", (dir + ":" + oldPath).c_str(), 1);
  }
  ~StubDir() {
    // PATH comes back first because the rm below is looked up through it, and OnlyStubs may have
    // left a path without rm.
    setenv("PATH", oldPath.c_str(), 1);
    if (hadPwd)
      setenv("PWD", oldPwd.c_str(), 1);
    else
      unsetenv("PWD");
    std::system(("rm -rf '" + dir + "'").c_str());
  }
  // A program `name` that records its arguments, one per line, in
  // <dir>/<name>.args and prints `output`.
  void Add(const std::string& name, const std::string& output) {
    // The output lies in a file of its own that the script prints with cat, so it may hold quotes
    // or newlines without any shell escaping.
    std::string out = dir + "/" + name + ".out";
    std::ofstream(out) << output;
    std::string program = dir + "/" + name;
    // The quoted "$@" keeps an argument with blanks in one piece. The temporary stream closes at
    // the end of the statement, so the script is complete before anything runs it.
    std::ofstream(program) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                           << program << ".args'\ncat '" << out << "'\n";
    chmod(program.c_str(), 0755);
  }
  // Empty if the stub never ran, since its .args file does not exist then.
  std::string Args(const std::string& name) {
    std::ifstream in(dir + "/" + name + ".args");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Hides the system's programs: a name not given to Add is no longer found.
  void OnlyStubs() { setenv("PATH", dir.c_str(), 1); }
  std::string dir;

 private:
  std::string oldPath, oldPwd;
  bool hadPwd;
};

// No child of this process has ended without being waited for.
bool no_zombie() {
  int status;
  // 0 means that children exist but none has ended, and ECHILD that there are none; both pass, so
  // running sleepers do no harm. A positive id is an unreaped child, which this call reaps, so a
  // second check would no longer see it.
  pid_t pid = waitpid(-1, &status, WNOHANG);
  return pid == 0 || (pid == -1 && errno == ECHILD);
}

pid_t start_sleeper() {
  pid_t pid = fork();
  if (pid == 0) {
    execlp("sleep", "sleep", "30", (char*)nullptr);
    // Reached only if exec fails; without it the child would go on running the tests as a second
    // copy.
    _exit(127);
  }
  return pid;
}

// A set, because the order in which `ps` lists processes is not fixed.
std::set<std::string> words(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  std::string w;
  while (in >> w) out.insert(w);
  return out;
}

TEST(Split, Words) {
  // With all set the line is cut at each run of delimiters, otherwise only at the first: "a = b =
  // c" gives "a" and "b = c". Blanks around a word are dropped and no empty words appear, so
  // "a,,b, c ," gives three.
  struct Case {
    const char* line;
    const char* delimiters;
    bool all;
    std::vector<std::string> words;
  } cases[] = {
      {"", "=", true, {}},
      {"  =  \t= ", "=", false, {}},
      {"a = b = c", "=", false, {"a", "b = c"}},
      {"a==b", "=", false, {"a", "b"}},
      {"x=", "=", false, {"x"}},
      {"=y", "=", false, {"y"}},
      {"  node1   2  ", " \t", true, {"node1", "2"}},
      {"one two  three", " ", false, {"one", "two  three"}},
      {"a,,b, c ,", ",", true, {"a", "b", "c"}},
      {" name = value \n", "=", false, {"name", "value"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string line = c.line;
    Split split(line, c.delimiters, c.all);
    EXPECT_EQ(std::vector<std::string>(split), c.words);
  }
}

TEST(Tools, SmallConversions) {
  EXPECT_EQ(itoa(0), "0");
  EXPECT_EQ(itoa(-17), "-17");
  EXPECT_EQ(itoa(INT_MIN), "-2147483648");
  EXPECT_EQ(itoa(INT_MAX), "2147483647");
  const char* text = "copied";
  char* copy = make_copy(text);
  EXPECT_NE(copy, text);
  EXPECT_STREQ(copy, text);
  // The copy belongs to the caller and is an array, hence delete[].
  delete[] copy;
  struct timeval now;
  gettimeofday(&now, nullptr);
  double expected = double(now.tv_sec) * 1e6 + double(now.tv_usec);
  EXPECT_NEAR(microseconds(), expected, 1e6);
}

TEST(Tools, SetNonblocking) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  set_nonblocking(fds[0]);
  EXPECT_TRUE(fcntl(fds[0], F_GETFL) & O_NONBLOCK);
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(error_text([] { set_nonblocking(-1); }),
            "5270-200  System call failed: fcntl(-1, 3)=-1, expected rc != -1.\n");
}

TEST(GetPathName, FindsTheRealProgram) {
  std::string path = get_path_name("sh");
  EXPECT_EQ(path[0], '/');
  EXPECT_EQ(path.substr(path.size() - 3), "/sh");
  EXPECT_TRUE(no_zombie());
}

TEST(GetPathName, EmptyAnswerIsError190) {
  StubDir stubs;
  stubs.Add("which", "");
  EXPECT_EQ(error_text([] { get_path_name("prog"); }),
            "5270-190  Cannot find program 'prog' in the paths.\n");
  EXPECT_TRUE(no_zombie());
}

TEST(GetPathName, NameReachesWhichAsOneLiteralArgument) {
  StubDir stubs;
  stubs.Add("which", "/opt/found/prog\n");
  std::string marker = stubs.dir + "/touched";
  // Holds a semicolon, a command substitution and backticks, each of which would create the marker
  // file if a shell interpreted the name.
  std::string name = "a b; touch " + marker + " $(touch " + marker + ") `touch " + marker + "`";
  EXPECT_STREQ(get_path_name(name.c_str()), "/opt/found/prog");
  EXPECT_EQ(stubs.Args("which"), name + "\n");
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

TEST(GetPathName, DotSlashResultGetsThePwdPrefix) {
  StubDir stubs;
  stubs.Add("which", "./prog extra words\n");
  setenv("PWD", "/home/user/work", 1);
  // Only the first word of the answer counts, and its leading dot is replaced by PWD. Without PWD
  // the relative path stays as it is.
  EXPECT_STREQ(get_path_name("prog"), "/home/user/work/prog");
  unsetenv("PWD");
  EXPECT_STREQ(get_path_name("prog"), "./prog");
  // A prefix that would not fit the path buffer is not cut: not found.
  setenv("PWD", ("/" + std::string(4090, 'd')).c_str(), 1);
  EXPECT_EQ(error_text([] { get_path_name("prog"); }),
            "5270-190  Cannot find program 'prog' in the paths.\n");
  setenv("PWD", ("/" + std::string(4089, 'd')).c_str(), 1);
  // The slash, 4089 letters and "/prog" make 4095 characters, which with the final zero fill 4096
  // bytes. One more letter, as above, is too long.
  EXPECT_EQ(std::strlen(get_path_name("prog")), 4095u);
}

TEST(GetPathName, WhichThatCannotStartIsAFailedCall) {
  StubDir stubs;
  stubs.OnlyStubs();
  EXPECT_EQ(error_text([] { get_path_name("prog"); }),
            "5270-200  System call failed: popen(which prog, r)=0, expected rc != NULL.\n");
}

TEST(Children, RealChildrenAreFoundAndSignalled) {
  pid_t a = start_sleeper(), b = start_sleeper();
  std::string list = "kept ";
  // Ids are appended to the list, each followed by a blank, and the count is returned. It is
  // exactly 2, so a helper started to run `ps` must not be counted.
  EXPECT_EQ(find_child(getpid(), list), 2);
  EXPECT_EQ(list.substr(0, 5), "kept ");
  EXPECT_EQ(list.back(), ' ');
  EXPECT_EQ(words(list.substr(5)), (std::set<std::string>{itoa(a), itoa(b)}));
  EXPECT_TRUE(no_zombie());
  // A process without children.
  std::string none = "same";
  EXPECT_EQ(find_child(a, none), 0);
  EXPECT_EQ(none, "same");
  // The signal goes to the children of the given process, not to the process itself: a has none,
  // so nothing is sent and it lives on for the next call.
  EXPECT_EQ(signal_child(a, SIGTERM), 0);
  EXPECT_EQ(signal_child(getpid(), SIGTERM), 2);
  for (pid_t pid : {a, b}) {
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  }
  EXPECT_TRUE(no_zombie());
}

// Whatever `ps` prints, only lines of two numbers count; a process id that
// names no single process (0, negative) is never signalled, and a child
// that is already gone is passed over.
TEST(Children, PsOutputIsReadWithCare) {
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  // Reaped here, so the id no longer names a process when the stub lists it as a child.
  waitpid(gone, nullptr, 0);
  std::string me = itoa(getpid());
  StubDir stubs;
  stubs.Add("ps", "    PID    PPID\n"
                  "garbage line\n"
                  "12 34 56\n"
                  "  " + itoa(gone) + "  " + me + "\n"
                  "0 " + me + "\n"
                  "-1 " + me + "\n"
                  "99999999999999999999 " + me + "\n" +
                  std::string(120, '7') + "\n"
                  "\n");
  std::string list;
  EXPECT_EQ(find_child(getpid(), list), 1);
  EXPECT_EQ(list, itoa(gone) + " ");
  EXPECT_EQ(stubs.Args("ps"), "-eo\npid,ppid\n");
  // find_child counts the listed id without asking whether it still exists, but here only signals
  // that were delivered count, hence 0 after 1.
  EXPECT_EQ(signal_child(getpid(), SIGTERM), 0);
  EXPECT_TRUE(no_zombie());
}

TEST(Children, PsThatCannotStartIsAFailedCall) {
  StubDir stubs;
  stubs.OnlyStubs();
  std::string list;
  EXPECT_EQ(error_text([&] { find_child(getpid(), list); }),
            "5270-200  System call failed: popen(ps -eo pid,ppid, r)=0, expected rc != NULL.\n");
}

TEST(GetHostname, CanonicalNames) {
  EXPECT_EQ(get_hostname("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(get_hostname("localhost"), "localhost");
  // The .invalid domain is reserved and never resolves.
  EXPECT_EQ(error_text([] { get_hostname("no-such-host.invalid"); }),
            "Error occur when call getaddrinfo");
}

}  // namespace
