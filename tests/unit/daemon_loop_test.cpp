// The daemon's exit-code rule, the resource-use record, the socket buffer
// sizes and the reading of frames from a task's control pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pm_jobd_loop.h"

namespace {

// Wait statuses built the way the kernel reports them.
int exited_with(int code) { return (code & 0xff) << 8; }
// The low seven bits carry the signal; the core-dump bit 0x80 stays clear.
int killed_by(int sig) { return sig & 0x7f; }
// A low byte of 0x7f marks a stop, and the signal sits in the byte above it.
int stopped_by(int sig) { return ((sig & 0xff) << 8) | 0x7f; }

// Exit codes up to 128 pass unchanged; above that the result is 128 minus the code, so 129 gives
// -1 and 200 gives -72. A killing or stopping signal comes back negated.
TEST(DaemonExitCode, Table) {
  struct Case {
    int status;
    int code;
  } cases[] = {
      {exited_with(0), 0},      {exited_with(1), 1},     {exited_with(3), 3},
      {exited_with(128), 128},  {exited_with(129), -1},  {exited_with(137), -9},
      {exited_with(200), -72},  {exited_with(255), -127}, {killed_by(SIGKILL), -9},
      {killed_by(SIGTERM), -15}, {stopped_by(SIGSTOP), -SIGSTOP}, {stopped_by(SIGTRAP), -SIGTRAP},
  };
  for (const Case &c : cases) EXPECT_EQ(jobd_exit_code(c.status), c.code) << std::hex << c.status;
}

TEST(DaemonExitCode, RealChildren) {
  struct Case {
    int exit_code;  // -1: kill itself with SIGKILL
    int code;
  } cases[] = {{0, 0}, {3, 3}, {200, -72}, {-1, -9}};
  for (const Case &c : cases) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // SIGKILL cannot be caught, so the _exit below is not reached in this case.
      if (c.exit_code < 0) kill(getpid(), SIGKILL);
      // _exit keeps the child from running on into the remaining cases and the test runner's own
      // exit work.
      _exit(c.exit_code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(jobd_exit_code(status), c.code) << c.exit_code;
  }
}

// Copies the word out in host byte order; memcpy is used because the byte buffer need not be
// aligned for an int32_t.
int32_t word(const unsigned char *rec, int i) {
  int32_t w;
  memcpy(&w, rec + 4 * i, 4);
  return w;
}

// Each field gets its own position, counted from 1, so a swapped or dropped field shows up as a
// wrong word.
TEST(DaemonRusage, EighteenWordsInOrder) {
  struct rusage ru;
  memset(&ru, 0, sizeof ru);
  ru.ru_utime.tv_sec = 1;
  ru.ru_utime.tv_usec = 2;
  ru.ru_stime.tv_sec = 3;
  ru.ru_stime.tv_usec = 4;
  ru.ru_maxrss = 5;
  ru.ru_ixrss = 6;
  ru.ru_idrss = 7;
  ru.ru_isrss = 8;
  ru.ru_minflt = 9;
  ru.ru_majflt = 10;
  ru.ru_nswap = 11;
  ru.ru_inblock = 12;
  ru.ru_oublock = 13;
  ru.ru_msgsnd = 14;
  ru.ru_msgrcv = 15;
  ru.ru_nsignals = 16;
  ru.ru_nvcsw = 17;
  ru.ru_nivcsw = 18;
  // The four extra bytes keep the 0xee fill unless the packer runs over the end of the record.
  unsigned char rec[SSM_ACCOUNTING_PAYLOAD + 4];
  memset(rec, 0xee, sizeof rec);
  jobd_pack_rusage(&ru, rec);
  for (int i = 0; i < 18; i++) EXPECT_EQ(word(rec, i), i + 1) << "word " << i;
  EXPECT_EQ(rec[SSM_ACCOUNTING_PAYLOAD], 0xee) << "writes past the 72 bytes";
}

TEST(DaemonRusage, LargeValuesClampToTheWord) {
  struct rusage ru;
  memset(&ru, 0, sizeof ru);
  // Only a 64-bit build has fields wider than the record's words.
  if constexpr (sizeof(ru.ru_maxrss) > 4) {
    // The sum is made in long long, since INT32_MAX + 10 would overflow an int.
    const long long big = static_cast<long long>(INT32_MAX) + 10;
    ru.ru_maxrss = static_cast<decltype(ru.ru_maxrss)>(big);
    ru.ru_minflt = static_cast<decltype(ru.ru_minflt)>(-big);
  }
  unsigned char rec[SSM_ACCOUNTING_PAYLOAD];
  jobd_pack_rusage(&ru, rec);
  if (sizeof(ru.ru_maxrss) > 4) {
    // The two times take words 0 to 3, seconds before microseconds, which puts ru_maxrss at word 4
    // and ru_minflt at word 8.
    EXPECT_EQ(word(rec, 4), INT32_MAX);
    EXPECT_EQ(word(rec, 8), INT32_MIN);
  }
}

// The factor is 256 divided by the master count rounded up to a power of two: 5 masters round to
// 8, giving 32. Zero masters count as one.
TEST(DaemonSocketBuffers, SendFactorByMasters) {
  struct Case {
    int masters, factor;
  } cases[] = {{0, 256}, {1, 256}, {2, 128}, {3, 64}, {4, 64}, {5, 32}, {8, 32},
               {9, 16}, {16, 16}, {17, 8}, {32, 8}, {33, 4}, {40, 4}};
  for (const Case &c : cases) EXPECT_EQ(jobd_sndbuf_size(1448, c.masters), 1448 * c.factor) << c.masters;
}

// The second argument is held between 4 and 256 times the first, both bounds included.
TEST(DaemonSocketBuffers, ReceiveSizeClamped) {
  EXPECT_EQ(jobd_rcvbuf_size(1000, 100), 4000);
  EXPECT_EQ(jobd_rcvbuf_size(1000, 4000), 4000);
  EXPECT_EQ(jobd_rcvbuf_size(1000, 100000), 100000);
  EXPECT_EQ(jobd_rcvbuf_size(1000, 256000), 256000);
  EXPECT_EQ(jobd_rcvbuf_size(1000, 300000), 256000);
}

// A control pipe as the daemon holds it: the read end non-blocking.
struct TaskPipe {
  int fd[2];
  TaskPipe() {
    EXPECT_EQ(pipe(fd), 0);
    fcntl(fd[0], F_SETFL, O_NONBLOCK);
  }
  ~TaskPipe() {
    close(fd[0]);
    // close_writer leaves -1 here, so the descriptor is not closed twice.
    if (fd[1] >= 0) close(fd[1]);
  }
  // Writes a header alone, in host byte order, with the unset bytes zero. The length counts the
  // header as well as the payload, and may be given a false value on purpose.
  void put_header(int32_t length, int16_t type, int16_t srce, int16_t dest) {
    unsigned char h[SSM_HEADER_SIZE] = {};
    memcpy(h, &length, 4);
    memcpy(h + 4, &type, 2);
    memcpy(h + 6, &srce, 2);
    memcpy(h + 8, &dest, 2);
    ASSERT_EQ(write(fd[1], h, sizeof h), static_cast<ssize_t>(sizeof h));
  }
  void close_writer() {
    // The reader sees end of file only once every write end is closed.
    close(fd[1]);
    fd[1] = -1;
  }
  // Results the tests rely on: 0 for a whole frame, -1 for an end between frames, 1 for an end
  // inside a frame, 3 for a refused length.
  int read(char **data, int *len, int *type, int *srce, int *dest) {
    return jobd_read_task_frame(fd[0], data, len, type, srce, dest);
  }
};

TEST(DaemonTaskFrames, GoodFrameThenEnd) {
  TaskPipe p;
  ASSERT_EQ(pm_SSM_write(p.fd[1], "hello", 5, SSM_STDOUT, 7, SSM_HOME_NODE), 0);
  p.close_writer();
  char *data = nullptr;
  int len, type, srce, dest;
  ASSERT_EQ(p.read(&data, &len, &type, &srce, &dest), 0);
  EXPECT_EQ(len, 5);
  EXPECT_EQ(std::string(data, 5), "hello");
  EXPECT_EQ(type, SSM_STDOUT);
  EXPECT_EQ(dest, SSM_HOME_NODE);
  free(data);
  EXPECT_EQ(p.read(&data, &len, &type, &srce, &dest), -1);
}

// The write end stays open and no payload follows, so the refusal has to come from the header's
// length alone, with no buffer handed back.
TEST(DaemonTaskFrames, MalformedFramesAreRefused) {
  struct Case {
    int32_t length;
    int rc;
  } cases[] = {{0, 3}, {11, 3}, {-5, 3}, {INT32_MAX, 3}, {SSM_HEADER_SIZE + JOBD_TASK_FRAME_MAX + 1, 3}};
  for (const Case &c : cases) {
    TaskPipe p;
    p.put_header(c.length, SSM_STDOUT, 0, SSM_HOME_NODE);
    char *data = nullptr;
    int len, type, srce, dest;
    EXPECT_EQ(p.read(&data, &len, &type, &srce, &dest), c.rc) << c.length;
    EXPECT_EQ(data, nullptr);
  }
}

TEST(DaemonTaskFrames, TruncatedFrames) {
  {
    TaskPipe p;  // half a header, then the task's end
    ASSERT_EQ(write(p.fd[1], "\x20\0\0", 3), 3);
    p.close_writer();
    char *data = nullptr;
    int len, type, srce, dest;
    EXPECT_EQ(p.read(&data, &len, &type, &srce, &dest), 1);
  }
  {
    TaskPipe p;  // a header announcing 100 bytes, 10 sent
    p.put_header(SSM_HEADER_SIZE + 100, SSM_STDOUT, 0, SSM_HOME_NODE);
    ASSERT_EQ(write(p.fd[1], "0123456789", 10), 10);
    p.close_writer();
    char *data = nullptr;
    int len, type, srce, dest;
    EXPECT_EQ(p.read(&data, &len, &type, &srce, &dest), 1);
    // The pointer starts null, so this is valid whether or not the failed read left a buffer.
    free(data);
  }
}

// The header is there at once and the payload comes about 200 ms later, so the read meets an empty
// but open pipe and has to wait rather than report a truncated frame.
TEST(DaemonTaskFrames, RestOfAFrameIsAwaited) {
  TaskPipe p;
  p.put_header(SSM_HEADER_SIZE + 4, SSM_STDOUT, 0, SSM_HOME_NODE);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    usleep(200000);
    // The parent checks the payload, not this exit status.
    _exit(write(p.fd[1], "abcd", 4) == 4 ? 0 : 1);
  }
  char *data = nullptr;
  int len, type, srce, dest;
  EXPECT_EQ(p.read(&data, &len, &type, &srce, &dest), 0);
  EXPECT_EQ(std::string(data, 4), "abcd");
  free(data);
  waitpid(pid, nullptr, 0);
}

}  // namespace
