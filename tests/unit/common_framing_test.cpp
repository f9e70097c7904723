// Framed messages over socket pairs and pipes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pm_common.h"

namespace {

struct Channel {
  int rd = -1, wr = -1;
  explicit Channel(bool socket) {
    int fds[2];
    if (socket) {
      EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    } else {
      EXPECT_EQ(0, pipe(fds));
    }
    rd = fds[0];
    wr = fds[1];
  }
  ~Channel() {
    if (rd >= 0) close(rd);
    if (wr >= 0) close(wr);
  }
  void close_writer() {
    close(wr);
    wr = -1;
  }
};

struct Frame {
  std::string payload;
  int type, srce, dest;
};

class FramingTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { unsetenv("MP_CHILD"); }
};

TEST_P(FramingTest, FramesRoundTrip) {
  std::vector<Frame> frames = {
      {"", SSM_PULSE, 3, 0},
      {std::string("hello\0", 6), SSM_CMD_STR, SSM_HOME_NODE, 7},
      {"x", SSM_STDOUT, 12, SSM_HOME_NODE},
      {"abc", SSM_IO_CMD, 1, SSM_LOCAL_DAEMON},
      {"5\n", SSM_SIG_REQ, SSM_HOME_NODE, SSM_BROADCAST},
      {std::string(5 * 1024 * 1024 + 3, 'q'), SSM_STDIN, 32767, -32768},
      {"last", SSM_EXECVP_FAILED, 0, SSM_LOCAL_DAEMON},
  };
  Channel ch(GetParam());
  std::thread writer([&] {
    for (auto &f : frames)
      EXPECT_EQ(0, pm_SSM_write(ch.wr, f.payload.data(), static_cast<int>(f.payload.size()), f.type, f.srce,
                                f.dest));
    ch.close_writer();
  });
  for (auto &f : frames) {
    char *data = reinterpret_cast<char *>(1);
    int len, type, srce, dest;
    ASSERT_EQ(0, pm_SSM_read(ch.rd, &data, &len, &type, &srce, &dest));
    EXPECT_EQ(static_cast<int>(f.payload.size()), len);
    EXPECT_EQ(f.type, type);
    EXPECT_EQ(f.srce, srce);
    EXPECT_EQ(f.dest, dest);
    if (f.payload.empty()) {
      EXPECT_EQ(nullptr, data);
    } else {
      EXPECT_EQ(0, memcmp(data, f.payload.data(), f.payload.size()));
      free(data);
    }
  }
  char *data = nullptr;
  int len, type, srce, dest;
  EXPECT_EQ(-1, pm_SSM_read(ch.rd, &data, &len, &type, &srce, &dest));
  writer.join();
}

TEST_P(FramingTest, HeaderLayoutHasZeroPad) {
  Channel ch(GetParam());
  ASSERT_EQ(0, pm_SSM_write(ch.wr, "ab", 2, SSM_STDERR, -1, -5));
  unsigned char raw[14];
  int got = 0;
  ASSERT_EQ(0, pm_recvSSM_buf(ch.rd, raw, 14, &got));
  int32_t length;
  memcpy(&length, raw, 4);
  EXPECT_EQ(14, length);
  EXPECT_EQ(SSM_STDERR, raw[4] | raw[5] << 8);
  EXPECT_EQ(0xff, raw[6]);
  EXPECT_EQ(0xff, raw[7]);
  EXPECT_EQ(0xfb, raw[8]);
  EXPECT_EQ(0, raw[10]);
  EXPECT_EQ(0, raw[11]);
  EXPECT_EQ('a', raw[12]);
}

TEST_P(FramingTest, EndOfFileInsideHeaderOrPayload) {
  {
    Channel ch(GetParam());
    ASSERT_EQ(5, write(ch.wr, "\x20\0\0\0\x01", 5));
    ch.close_writer();
    char *data = nullptr;
    int len, type, srce, dest;
    EXPECT_EQ(-1, pm_SSM_read(ch.rd, &data, &len, &type, &srce, &dest));
    EXPECT_EQ(12, len);
  }
  {
    Channel ch(GetParam());
    unsigned char hdr[SSM_HEADER_SIZE];
    pm_SSM_pack_header(hdr, 100, SSM_STDOUT, 0, -1);
    ASSERT_EQ(12, write(ch.wr, hdr, 12));
    ASSERT_EQ(3, write(ch.wr, "abc", 3));
    ch.close_writer();
    char *data = nullptr;
    int len, type, srce, dest;
    EXPECT_EQ(-1, pm_SSM_read(ch.rd, &data, &len, &type, &srce, &dest));
    free(data);
  }
}

TEST_P(FramingTest, BadLengthsAreRefused) {
  for (int32_t length : {0, 11, -5, 0x7fffffff, INT32_MIN, INT32_MIN + 11}) {
    Channel ch(GetParam());
    unsigned char hdr[SSM_HEADER_SIZE] = {};
    memcpy(hdr, &length, 4);
    hdr[4] = 20;
    ASSERT_EQ(12, write(ch.wr, hdr, 12));
    char *data = nullptr;
    int len, type, srce, dest;
    EXPECT_EQ(2, pm_SSM_read(ch.rd, &data, &len, &type, &srce, &dest)) << length;
  }
}

INSTANTIATE_TEST_SUITE_P(SocketAndPipe, FramingTest, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "socketpair" : "pipe"; });

void on_alarm(int) {}

TEST(Framing, SignalDuringPayloadReadStillDeliversWholePayload) {
  Channel ch(true);
  struct sigaction sa = {};
  sa.sa_handler = on_alarm;  // no SA_RESTART: read returns EINTR
  sigaction(SIGALRM, &sa, nullptr);
  std::string payload(4000, 'z');
  std::thread writer([&] {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);  // the alarm must hit the reader
    unsigned char hdr[SSM_HEADER_SIZE];
    pm_SSM_pack_header(hdr, static_cast<int>(payload.size()), SSM_STDOUT, 2, -1);
    EXPECT_EQ(12, write(ch.wr, hdr, 12));
    EXPECT_EQ(1000, write(ch.wr, payload.data(), 1000));
    usleep(200000);  // the reader is blocked in the payload read now
    EXPECT_EQ(3000, write(ch.wr, payload.data() + 1000, 3000));
  });
  struct itimerval it = {};
  it.it_value.tv_usec = 50000;
  setitimer(ITIMER_REAL, &it, nullptr);
  char *data = nullptr;
  int len, type, srce, dest;
  ASSERT_EQ(0, pm_SSM_read(ch.rd, &data, &len, &type, &srce, &dest));
  EXPECT_EQ(4000, len);
  EXPECT_EQ(payload, std::string(data, 4000));
  free(data);
  writer.join();
  signal(SIGALRM, SIG_DFL);
}

TEST(Framing, PlainTextBecomesStandardErrorOfTaskZero) {
  unsetenv("MP_CHILD");
  Channel ch(true);
  const char line[] = "ERROR: bad thing\n  !";  // 20 printable-ish bytes
  ASSERT_EQ(20, write(ch.wr, line, 20));
  char *data = nullptr;
  int len, type, srce, dest;
  ASSERT_EQ(0, pm_SSM_read(ch.rd, &data, &len, &type, &srce, &dest));
  EXPECT_EQ(SSM_STDERR, type);
  EXPECT_EQ(0, srce);
  EXPECT_EQ(SSM_HOME_NODE, dest);
  EXPECT_EQ(20, len);
  EXPECT_EQ(0, memcmp(data, line, 20));
  free(data);
}

TEST(Framing, LongPlainTextArrivesInPiecesOfAtMost256) {
  unsetenv("MP_CHILD");
  Channel ch(true);
  std::string text(600, 'a');
  ASSERT_EQ(600, write(ch.wr, text.data(), 600));
  ch.close_writer();
  int total = 0;
  for (;;) {
    char *data = nullptr;
    int len, type, srce, dest;
    int rc = pm_SSM_read(ch.rd, &data, &len, &type, &srce, &dest);
    if (rc != 0) break;
    EXPECT_LE(len, 256);
    EXPECT_EQ(SSM_STDERR, type);
    total += len;
    free(data);
  }
  EXPECT_EQ(600, total);
}

TEST(Framing, PrintableHeaderIsAFrameInsideATask) {
  setenv("MP_CHILD", "0", 1);
  Channel ch(true);
  ASSERT_EQ(12, write(ch.wr, "AAAAAAAAAAAA", 12));  // length 0x41414141: too large
  char *data = nullptr;
  int len, type, srce, dest;
  EXPECT_EQ(2, pm_SSM_read(ch.rd, &data, &len, &type, &srce, &dest));
  EXPECT_EQ(0x4141, type);
  unsetenv("MP_CHILD");
}

TEST(Framing, RecvSingleReadAndZero) {
  Channel ch(false);
  ASSERT_EQ(3, write(ch.wr, "xyz", 3));
  char buf[16];
  int got = 77;
  EXPECT_EQ(0, pm_recvSSM_buf(ch.rd, buf, 0, &got));
  EXPECT_EQ(77, got);
  EXPECT_EQ(0, pm_recvSSM_buf(ch.rd, buf, -16, &got));
  EXPECT_EQ(3, got);
  ch.close_writer();
  EXPECT_EQ(-1, pm_recvSSM_buf(ch.rd, buf, -16, &got));
}

TEST(Framing, HeaderWithLengthNearInt32MinGivesANegativePayloadLength) {
  Channel ch(false);
  unsigned char hdr[SSM_HEADER_SIZE] = {};
  int32_t length = INT32_MIN;
  memcpy(hdr, &length, 4);
  ASSERT_EQ(12, write(ch.wr, hdr, 12));
  int len = 0, type, srce, dest;
  ASSERT_EQ(0, pm_SSM_read_header(ch.rd, &len, &type, &srce, &dest));
  EXPECT_LT(len, 0);
  char *data = nullptr;
  EXPECT_EQ(2, pm_SSM_read_data(ch.rd, &data, len));
}

TEST(Framing, MoveAndSaveRoutines) {
  Channel in(false), out(false);
  std::string payload(20000, 'm');
  ASSERT_EQ(0, pm_SSM_write(in.wr, payload.data(), 20000, SSM_STDOUT, 1, -1));
  int len, type, srce, dest;
  ASSERT_EQ(0, pm_SSM_read_header(in.rd, &len, &type, &srce, &dest));
  EXPECT_EQ(20000, len);
  std::thread mover([&] { EXPECT_EQ(0, pm_SSM_move(out.wr, in.rd, len, 0, nullptr)); });
  std::string got;
  char buf[4096];
  while (got.size() < payload.size()) {
    ssize_t n = read(out.rd, buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  mover.join();
  EXPECT_EQ(payload, got);

  SSM_saved *s = pm_SSM_save("abc", 3, SSM_ERROR, 4, -1);
  EXPECT_EQ(3, s->len);
  EXPECT_EQ(0, memcmp(s->data, "abc", 3));
  EXPECT_EQ(SSM_ERROR, s->type);
  free(s->data);
  free(s);
}

TEST(Framing, SaySSMMessageLevels) {
  struct Case {
    int infolevel, level;
    const char *expect;  // nullptr: suppressed
  } cases[] = {
      {1, 0, nullptr}, {2, 0, "INFO: t"}, {0, 1, nullptr}, {1, 1, "WARNING: t"},
      {0, 2, "ERROR: t"}, {0, 3, "SEVERE: t"}, {0, 9, "t"},
  };
  int saved_stdout = dup(1);
  for (auto &c : cases) {
    Channel ch(true);
    dup2(ch.wr, 1);
    mp_infolevel = c.infolevel;
    EXPECT_EQ(0, saySSMMessage(6, c.level, "t"));
    dup2(saved_stdout, 1);
    ch.close_writer();
    char *data = nullptr;
    int len, type, srce, dest;
    int rc = pm_SSM_read(ch.rd, &data, &len, &type, &srce, &dest);
    if (c.expect == nullptr) {
      EXPECT_EQ(-1, rc) << c.level;
    } else {
      ASSERT_EQ(0, rc);
      EXPECT_EQ(SSM_STDERR, type);
      EXPECT_EQ(6, srce);
      EXPECT_EQ(static_cast<int>(strlen(c.expect)) + 1, len);
      EXPECT_STREQ(c.expect, data);
      free(data);
    }
  }
  close(saved_stdout);
  mp_infolevel = 1;
}

}  // namespace
