// Helpers of the shell library's unit tests: pipes, byte dumps, captured
// output and checks that need a process of their own.
#ifndef HERD_TEST_UTIL_H
#define HERD_TEST_UTIL_H

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace herdtest {

// A pipe whose ends close with the object.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (r >= 0) close(r);
    r = -1;
  }
  void CloseWrite() {
    if (w >= 0) close(w);
    w = -1;
  }
  // Everything buffered in the pipe now (the writer must be done or closed).
  std::string Drain() {
    std::string out;
    int flags = fcntl(r, F_GETFL);
    fcntl(r, F_SETFL, flags | O_NONBLOCK);
    char b[4096];
    ssize_t n;
    while ((n = read(r, b, sizeof b)) > 0) out.append(b, static_cast<size_t>(n));
    fcntl(r, F_SETFL, flags);
    return out;
  }
};

inline std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Runs body with descriptor fd (1 or 2) sent to a temporary file and returns
// what was written there.
inline std::string capture(int fd, const std::function<void()>& body) {
  std::fflush(stdout);
  std::fflush(stderr);
  char name[] = "/tmp/herd-capture-XXXXXX";
  int tmp = mkstemp(name);
  unlink(name);
  int saved = dup(fd);
  dup2(tmp, fd);
  body();
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(saved, fd);
  close(saved);
  std::string out;
  char b[4096];
  ssize_t n;
  lseek(tmp, 0, SEEK_SET);
  while ((n = read(tmp, b, sizeof b)) > 0) out.append(b, static_cast<size_t>(n));
  close(tmp);
  return out;
}

inline std::string capture_stdout(const std::function<void()>& body) { return capture(1, body); }

// Prints the failures recorded so far in this test on standard error: a
// death-test child does not report them itself.
inline void report_failures() {
  const testing::TestResult* r = testing::UnitTest::GetInstance()->current_test_info()->result();
  for (int i = 0; i < r->total_part_count(); i++) {
    const testing::TestPartResult& part = r->GetTestPartResult(i);
    if (part.failed())
      std::fprintf(stderr, "%s:%d: %s\n", part.file_name() ? part.file_name() : "?",
                   part.line_number(), part.message());
  }
}

// Runs body in a new process that runs nothing before it (the test binary
// started again for this test alone), for state a process sets up once.
#define HERD_IN_FRESH_PROCESS(body)                                                 \
  do {                                                                              \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                                 \
    EXPECT_EXIT(                                                                    \
        {                                                                           \
          body;                                                                     \
          std::fflush(stdout);                                                      \
          herdtest::report_failures();                                              \
          std::_Exit(::testing::Test::HasFailure() ? 1 : 0);                        \
        },                                                                          \
        ::testing::ExitedWithCode(0), "");                                          \
  } while (0)

// A directory removed with its files at the end of the test.
struct TempDir {
  std::string path;
  TempDir() {
    char name[] = "/tmp/herd-test-XXXXXX";
    if (mkdtemp(name) == nullptr) std::abort();
    path = name;
  }
  ~TempDir() {
    std::string cmd = "rm -rf '" + path + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

}  // namespace herdtest

#endif
