// The binary message stream: bytes of every primitive, messages split across
// flushes, broadcasts (also with a failing target), the readers' refusal of
// what a peer cannot mean, and transfers through signals and full pipes.
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "group.h"
#include "herd_test_util.h"
#include "message.h"
#include "stream.h"

using herdtest::hex;
using herdtest::Pipe;

namespace {

// A write to a pipe without a reader would end the whole test process by SIGPIPE. With the signal
// ignored the write fails with EPIPE instead, which the stream can report. The global object does
// this before any test runs.
struct IgnoreSigpipe {
  IgnoreSigpipe() { signal(SIGPIPE, SIG_IGN); }
} ignore_sigpipe;

// A socket pair that keeps write boundaries, so that each write shows.
struct Packets {
  int fd[2];
  Packets() { socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fd); }
  ~Packets() {
    close(fd[0]);
    close(fd[1]);
  }
  // Shutting down the sending side first lets the loop end: recv delivers the queued packets and
  // then returns 0 instead of blocking. Nothing can be sent through the pair afterwards, so this
  // is called last.
  std::vector<std::string> Received() {
    shutdown(fd[0], SHUT_WR);
    std::vector<std::string> out;
    char b[70000];
    ssize_t n;
    while ((n = recv(fd[1], b, sizeof b, 0)) > 0) out.emplace_back(b, static_cast<size_t>(n));
    return out;
  }
};

TEST(StreamBytes, ValueEndlLeavesInOneWrite) {
  Packets link;
  // The first descriptor is for reading, the second for writing, and -1 stands for none.
  Stream s(-1, link.fd[0]);
  s << 258 << endl;
  std::vector<std::string> writes = link.Received();
  ASSERT_EQ(writes.size(), 1u);
  // An int travels as four bytes, highest first: 258 is 0x0102. endl adds the byte 10 and flushes,
  // and nothing leaves before that.
  EXPECT_EQ(hex(writes[0]), "00 00 01 02 0A");
}

TEST(StreamBytes, StringWithInnerNulOrNoneKeepsTheRightPart) {
  Pipe p;
  Stream s(p.r, p.w);
  // The first string announces 5 bytes but has a NUL after "ab". All five must be consumed
  // although only two are kept, or the next length would be read from "cd". The total is 4 + 5 + 4
  // + 2 = 15 bytes.
  ASSERT_EQ(write(p.w, "\0\0\0\5ab\0cd" "\0\0\0\2xy", 15), 15);
  std::string a, b;
  s >> a >> b;
  EXPECT_EQ(a, "ab");
  EXPECT_EQ(b, "xy");
}

TEST(StreamBytes, LongStringLeavesInPiecesAndArrivesWhole) {
  Packets link;
  Stream writer(-1, link.fd[0]);
  std::string text(3000, 'a');
  // A repeating alphabet instead of one letter makes a lost or swapped piece visible in the
  // comparison.
  for (size_t i = 0; i < text.size(); i++) text[i] = static_cast<char>('a' + i % 26);
  writer << text << endl;
  std::vector<std::string> writes = link.Received();
  EXPECT_GT(writes.size(), 2u);
  std::string all;
  for (auto& w : writes) {
    EXPECT_LE(w.size(), static_cast<size_t>(BUFFER_SIZE));
    all += w;
  }
  Pipe p;
  // One thread writes everything before it reads, which works because about 3000 bytes fit into a
  // pipe's default capacity.
  ASSERT_EQ(write(p.w, all.data(), all.size()), static_cast<ssize_t>(all.size()));
  Stream reader(p.r, -1);
  std::string got;
  reader >> got >> endl;
  EXPECT_EQ(got, text);
}

TEST(StreamBroadcast, ThreeTargetsEachGetTheMessageAndNoneGetNothing) {
  Pipe p[3];
  Stream t0(-1, p[0].w), t1(-1, p[1].w), t2(-1, p[2].w);
  Stream all;
  // Starts from an empty set of targets, so that output goes to the inserted streams and nowhere
  // else.
  all.clear();
  all.insert(&t0);
  all.insert(&t1);
  all.insert(&t2);
  // The sent length counts the terminating NUL: "ok" and its newline are 3 characters, so 4 is
  // sent, followed by the text, a zero byte and the 0A of endl.
  all << 'D' << std::string("ok\n") << endl;
  for (auto& one : p) EXPECT_EQ(hex(one.Drain()), "44 00 00 00 04 6F 6B 0A 00 0A");

  all.clear();
  all << 'X' << endl;  // to nobody; the buffer is emptied all the same
  all.insert(&t1);
  all << 'Y' << endl;
  EXPECT_EQ(p[0].Drain(), "");
  EXPECT_EQ(hex(p[1].Drain()), "59 0A");
}

TEST(StreamBroadcast, FailedTargetIsNamedAndTheOthersGetEveryMessageWhole) {
  Pipe p[3];
  // Each stream writes to a pipe of its own, so what a target received can be read back separately
  // after the failure.
  Stream t[3] = {Stream(-1, p[0].w), Stream(-1, p[1].w), Stream(-1, p[2].w)};
  Stream all;
  all.clear();
  for (auto& one : t) all.insert(&one);
  // The second target in the set's order loses its reader.
  Stream* second = *std::next(all.begin());
  // The set has its own order, which need not be that of the array, so the index is worked out
  // from the pointer. Losing the second one leaves a working target before and after the failure.
  int lost = static_cast<int>(second - t);
  p[lost].CloseRead();

  std::string big(2500, 'z');
  try {
    all << 'D' << big << endl;
    FAIL() << "no exception";
  } catch (const BrokenTargets& e) {
    // The exception arrives after the other targets were served, and it names the failed one once
    // even though the message is long.
    ASSERT_EQ(e.targets.size(), 1u);
    EXPECT_EQ(e.targets[0], second);
  }
  // Removing the failed target is left to the caller. Its reader is gone, so the next broadcast
  // would fail on it again.
  all.erase(second);
  all << 'R' << endl;
  for (int i = 0; i < 3; i++) {
    if (i == lost) continue;
    Stream reader(p[i].r, -1);
    char c;
    std::string text;
    // Reading both messages in sequence shows that the failure left no gap and no repeated bytes,
    // and the empty Drain shows that nothing follows.
    reader >> c >> text >> endl >> c >> endl;
    EXPECT_EQ(text, big);
    EXPECT_EQ(c, 'R');
    EXPECT_EQ(p[i].Drain(), "");
  }
}

// What a peer sends that the reader must refuse: each is a BrokenConnection.
TEST(StreamRead, BadInputIsABrokenConnection) {
  // Each case sends its bytes, closes the sending side and lets the function read. The read must
  // throw and not return a partial value.
  struct Case {
    const char* name;
    std::string bytes;
    std::function<void(Stream&)> read;
  };
  std::vector<Case> cases = {
      {"closed peer", "", [](Stream& s) { int v; s >> v; }},
      {"closed inside a value", std::string("\0\0", 2), [](Stream& s) { int v; s >> v; }},
      {"end byte not 10", "\x0b", [](Stream& s) { s >> endl; }},
      {"string length 0", std::string("\0\0\0\0", 4), [](Stream& s) { std::string v; s >> v; }},
      {"string length -5", "\xff\xff\xff\xfb", [](Stream& s) { std::string v; s >> v; }},
      {"string length 2^31-1", "\x7f\xff\xff\xff", [](Stream& s) { std::string v; s >> v; }},
      {"string longer than sent", std::string("\0\0\0\x09" "abc", 7),
       [](Stream& s) { std::string v; s >> v; }},
      {"error text 5000 long", std::string("\0\0\x13\x88", 4) + std::string(100, 'e'),
       [](Stream& s) {
         // The announced length is 0x1388 = 5000, more than a message holds, so it must be refused
         // before anything is copied and the old text stays.
         Error e;
         std::strcpy(e.message, "kept");
         EXPECT_THROW(s >> e, BrokenConnection);
         EXPECT_STREQ(e.message, "kept");
         // EXPECT_THROW has already swallowed the stream's exception, so another is thrown for the
         // common check at the end.
         throw BrokenConnection();
       }},
  };
  // Groups with a range no sender produces; the ranges before it stay.
  struct BadRange {
    const char* name;
    int first, last;
  };
  for (BadRange r : {BadRange{"range [5,5)", 5, 5}, BadRange{"range [7,3)", 7, 3},
                     BadRange{"range [-1,2)", -1, 2}}) {
    Pipe p;
    Stream s(p.r, p.w);
    // A group is sent as the number of ranges and then a first and last value for each, the last
    // one excluded. Here [0,1) comes first, which is the single member 0, and the bad range
    // second.
    s << 2 << 0 << 1 << r.first << r.last;
    s.Flush();
    cases.push_back({r.name, p.Drain(), [](Stream& s) {
                       Group g;
                       EXPECT_THROW(s >> g, BrokenConnection);
                       // Only the valid range has been added when the exception leaves the reader.
                       EXPECT_EQ(g.GetStr(), "0 ");
                       throw BrokenConnection();
                     }});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    ASSERT_EQ(write(p.w, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    // Without this a read past the bytes sent would wait for ever. With it the reader sees the end
    // of the data.
    p.CloseWrite();
    Stream s(p.r, -1);
    EXPECT_THROW(c.read(s), BrokenConnection);
  }
}

TEST(StreamRead, ErrorTextWithoutNulIsTerminated) {
  Pipe p;
  Stream s(p.r, p.w);
  s << 1024;
  // The raw write below bypasses the stream's buffer, so the length must be flushed first to
  // arrive in front of the text.
  s.Flush();
  std::string text(1024, 'q');
  ASSERT_EQ(write(p.w, text.data(), text.size()), 1024);
  s << 5;
  s.Flush();
  Error e;
  s >> e;
  // All 1024 bytes are consumed but the last gives way to the NUL. The errno read afterwards is
  // right only if the text was consumed in full.
  EXPECT_EQ(std::strlen(e.message), 1023u);
  EXPECT_EQ(e.errorNo, 5);
}

TEST(StreamWrite, NoDescriptorOrClosedReaderIsABrokenConnection) {
  Stream none;
  EXPECT_THROW(none << 1 << endl, BrokenConnection);
  Pipe p;
  Stream s(-1, p.w);
  p.CloseRead();
  EXPECT_THROW(s << 1 << endl, BrokenConnection);
  // The failed bytes do not come back in front of the next message.
  Packets link;
  // The same stream object is reused on a new descriptor, because the point is whether its buffer
  // still holds the bytes that failed.
  s.Redirect(-1, link.fd[0]);
  s << 'A' << endl;
  std::vector<std::string> writes = link.Received();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(hex(writes[0]), "41 0A");
}

std::atomic<int> signals_seen{0};
void count_signal(int) { signals_seen++; }

// Waits until the thread sleeps in the kernel (blocked in its read).
void wait_until_blocked(pid_t tid) {
  // The state letter follows the thread's name in parentheses. The name may contain a parenthesis
  // itself, so the last one is searched for, and the letter stands two characters after it. An
  // empty line just leads to another try.
  for (;;) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t at = line.rfind(')');
    if (at != std::string::npos && line.compare(at + 2, 1, "S") == 0) return;
    std::this_thread::yield();
  }
}

TEST(StreamRead, SignalWithoutRestartDoesNotBreakARead) {
  struct sigaction sa {};
  sa.sa_handler = count_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the blocked read returns EINTR
  struct sigaction old {};
  sigaction(SIGUSR1, &sa, &old);

  Pipe p;
  std::atomic<pid_t> tid{0};
  int value = 0;
  bool broken = false;
  std::thread reader([&] {
    // /proc lists threads by kernel id, which is not what native_handle returns, so the thread
    // publishes its own.
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    Stream s(p.r, -1);
    try {
      s >> value;
    } catch (const BrokenConnection&) {
      broken = true;
    }
  });
  while (tid == 0) std::this_thread::yield();
  ASSERT_EQ(write(p.w, "\0\0", 2), 2);  // half a value: the reader waits for the rest
  // The signal must hit the blocked read. Sent earlier, it could be handled before the read begins
  // and prove nothing.
  wait_until_blocked(tid);
  // Directed at the reader thread, since a signal to the process could be handled by another
  // thread.
  pthread_kill(reader.native_handle(), SIGUSR1);
  while (signals_seen == 0) std::this_thread::yield();
  // Together with the two zero bytes sent before, this makes 00 00 01 02, so 258 also shows that
  // the first half was kept across the interruption.
  ASSERT_EQ(write(p.w, "\1\2", 2), 2);
  reader.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_FALSE(broken);
  EXPECT_EQ(value, 258);
}

TEST(StreamWrite, NonBlockingFullPipeStillTakesTheWholeMessage) {
  Pipe p;
  // With 4096 bytes of room for a 200000-character text, the non-blocking write soon finds the
  // pipe full (EAGAIN). The stream has to wait and go on from where it stopped.
  fcntl(p.w, F_SETPIPE_SZ, 4096);
  fcntl(p.w, F_SETFL, O_NONBLOCK);
  std::string text(200000, 'w');
  std::string got;
  // The reader must run in parallel, or the pipe would stay full and the writer would have nothing
  // to wait for.
  std::thread reader([&] {
    Stream s(p.r, -1);
    s >> got >> endl;
  });
  Stream s(-1, p.w);
  s << text << endl;
  reader.join();
  EXPECT_EQ(got, text);
}

// A peer that stops reading: the blocking write ends with the send time-out
// of its socket instead of waiting for ever.
TEST(StreamWrite, SendTimeOutOnABlockingSocketIsABrokenConnection) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // After 200 milliseconds without progress a blocking write returns with EAGAIN or a short count.
  // The full non-blocking pipe reports the same errno, but there the stream must wait, while here
  // it must give up.
  struct timeval limit = {0, 200000};
  ASSERT_EQ(setsockopt(fds[0], SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit), 0);
  Stream s(-1, fds[0]);
  // Four megabytes are meant to exceed what the socket buffers, so the write blocks with nobody
  // reading.
  std::string text(4 << 20, 'w');
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(s << text << endl, BrokenConnection);
  // Retrying after every time-out would go on without end, so the upper bound shows that the
  // stream stops.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  close(fds[0]);
  close(fds[1]);
}

TEST(AsciiBuffer, AppendsAndStopsAt1023Characters) {
  AsciiBuffer b;
  // Values are appended as text with nothing put between them: numbers in decimal, a char as
  // itself.
  b << "f(" << -1 << ", " << size_t(7) << ", " << 'c' << std::string("s") << ")";
  EXPECT_STREQ(b.GetBuffer(), "f(-1, 7, cs)");
  b.Flush();
  EXPECT_STREQ(b.GetBuffer(), "");
  // All 1000 of the first letter fit and 23 of the second, which makes 1023 characters. The rest
  // is dropped without an error, and so is anything appended later.
  b << std::string(1000, 'a') << std::string(100, 'b');
  EXPECT_EQ(std::strlen(b.GetBuffer()), 1023u);
  b << "more";
  EXPECT_EQ(std::strlen(b.GetBuffer()), 1023u);
}

}  // namespace
