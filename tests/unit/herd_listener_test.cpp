// The event listener under each of its waiting methods: time-outs, streams
// that end or hang up, broken writes inside a handler, streams removed
// during a pass, the switch from select to poll, signals, and streams
// added by another thread while the listener waits.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "listener.h"
#include "stream.h"

namespace {

double now_seconds() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double cpu_seconds() {
  struct timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// A connected pair of descriptors (a socket pair, or a pipe) that closes
// what is left of it.
struct Channel {
  int local = -1, peer = -1;
  static Channel Sockets() {
    Channel c;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    c.local = fds[0];
    c.peer = fds[1];
    return c;
  }
  // local is the read end.
  static Channel Pipe() {
    Channel c;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
    c.local = fds[0];
    c.peer = fds[1];
    return c;
  }
  void Send(const std::string& bytes) const {
    if (write(peer, bytes.data(), bytes.size()) != ssize_t(bytes.size())) std::abort();
  }
  void ClosePeer() {
    if (peer >= 0) close(peer);
    peer = -1;
  }
  ~Channel() {
    if (local >= 0) close(local);
    ClosePeer();
  }
};

// Reads one byte per call, as the programs' handlers read one message.
struct Recorder : EventHandler {
  std::vector<Stream*> data, broken;
  bool drop = true;
  std::function<void(Stream*)> before;  // runs before the read
  void OnData(Stream* stream) override {
    data.push_back(stream);
    if (before) before(stream);
    char c;
    *stream >> c;
  }
  bool OnConnectionBroken(Stream* stream) override {
    broken.push_back(stream);
    return drop;
  }
};

class ListenerTest : public ::testing::TestWithParam<Listener::PollMethod> {
 protected:
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }
  Listener listener{GetParam()};
  Recorder handler;
};

std::string method_name(const ::testing::TestParamInfo<Listener::PollMethod>& info) {
  switch (info.param) {
    case Listener::EPOLL: return "epoll";
    case Listener::POLL: return "poll";
    default: return "select";
  }
}

TEST_P(ListenerTest, UsesTheChosenMethod) { EXPECT_EQ(listener.GetMethod(), GetParam()); }

TEST_P(ListenerTest, TimeOutGivesZeroWithoutDispatch) {
  Channel c = Channel::Sockets();
  Stream s(c.local, c.local);
  listener.Add(&s, &handler);
  double start = now_seconds();
  EXPECT_EQ(listener.Listen(100000), 0);
  EXPECT_GE(now_seconds() - start, 0.09);
  EXPECT_TRUE(handler.data.empty());
}

// Waits below a millisecond do not block with epoll and poll, which count
// in milliseconds; select waits the microseconds it is given.
TEST_P(ListenerTest, WaitsBelowAMillisecond) {
  Channel c = Channel::Sockets();
  Stream s(c.local, c.local);
  listener.Add(&s, &handler);
  double start = now_seconds();
  for (int i = 0; i < 100; i++) EXPECT_EQ(listener.Listen(999), 0);
  double elapsed = now_seconds() - start;
  if (GetParam() == Listener::SELECT)
    EXPECT_GE(elapsed, 0.09);
  else
    EXPECT_LT(elapsed, 0.05);
}

TEST_P(ListenerTest, ClosedPeerIsDispatchedAndDropped) {
  Channel idle = Channel::Sockets(), gone = Channel::Sockets();
  Stream a(idle.local, idle.local), b(gone.local, gone.local);
  listener.Add(&a, &handler);
  listener.Add(&b, &handler);
  gone.ClosePeer();
  EXPECT_EQ(listener.Listen(1000000), 1);
  EXPECT_EQ(handler.data, std::vector<Stream*>{&b});
  EXPECT_EQ(handler.broken, std::vector<Stream*>{&b});
  EXPECT_EQ(listener.GetSize(), 1);
  EXPECT_EQ(listener.Listen(10000), 0);
}

TEST_P(ListenerTest, KeptBrokenStreamStaysRegistered) {
  Channel c = Channel::Sockets();
  Stream s(c.local, c.local);
  handler.drop = false;
  listener.Add(&s, &handler);
  c.ClosePeer();
  EXPECT_EQ(listener.Listen(1000000), 1);
  EXPECT_EQ(listener.GetSize(), 1);
  // Still watched: the end of the stream is reported again.
  EXPECT_EQ(listener.Listen(1000000), 1);
  EXPECT_EQ(handler.broken.size(), 2u);
}

// The read end of a pipe whose writer ended reports a hang-up alone.  It is
// dispatched and dropped, and the wait then really waits: the handler does
// not close the descriptor, so the listener must stop watching it itself.
TEST_P(ListenerTest, HungUpPipeIsDroppedAndTheWaitDoesNotSpin) {
  Channel idle = Channel::Sockets(), output = Channel::Pipe();
  Stream a(idle.local, idle.local), pipe(output.local, -1);
  listener.Add(&a, &handler);
  listener.Add(&pipe, &handler);
  output.ClosePeer();
  EXPECT_EQ(listener.Listen(1000000), 1);
  EXPECT_EQ(handler.broken, std::vector<Stream*>{&pipe});
  EXPECT_EQ(listener.GetSize(), 1);
  double start = now_seconds(), cpu = cpu_seconds();
  int passes = 0;
  while (now_seconds() - start < 2.0) {
    listener.Listen(200000);
    passes++;
  }
  EXPECT_LT(cpu_seconds() - cpu, 0.2);
  EXPECT_LE(passes, 12);
  EXPECT_EQ(handler.data.size(), 1u);
}

TEST_P(ListenerTest, BrokenWriteInsideAHandlerIsTheHandledStreamsLoss) {
  Channel ca = Channel::Sockets(), cb = Channel::Sockets();
  Stream a(ca.local, ca.local), b(cb.local, cb.local);
  listener.Add(&a, &handler);
  cb.ClosePeer();
  handler.before = [&](Stream*) { b << 'x' << endl; };
  ca.Send("m");
  EXPECT_EQ(listener.Listen(1000000), 1);
  EXPECT_EQ(handler.broken, std::vector<Stream*>{&a});
  EXPECT_EQ(listener.GetSize(), 0);
}

TEST_P(ListenerTest, StreamDeletedByAnEarlierHandlerIsNotDispatched) {
  Channel ca = Channel::Sockets(), cb = Channel::Sockets();
  Stream a(ca.local, ca.local), b(cb.local, cb.local);
  listener.Add(&a, &handler);
  listener.Add(&b, &handler);
  handler.before = [&](Stream* s) { listener.Delete(s == &a ? &b : &a); };
  ca.Send("1");
  cb.Send("2");
  EXPECT_EQ(listener.Listen(1000000), 2);
  EXPECT_EQ(handler.data.size(), 1u);
  EXPECT_EQ(listener.GetSize(), 1);
}

TEST_P(ListenerTest, TwoMessagesTakeTwoPasses) {
  Channel c = Channel::Sockets();
  Stream s(c.local, c.local);
  listener.Add(&s, &handler);
  c.Send("ab");
  EXPECT_EQ(listener.Listen(1000000), 1);
  EXPECT_EQ(handler.data.size(), 1u);
  EXPECT_EQ(listener.Listen(1000000), 1);
  EXPECT_EQ(handler.data.size(), 2u);
  EXPECT_EQ(listener.Listen(10000), 0);
}

void on_alarm(int) {}

TEST_P(ListenerTest, SignalEndsTheWaitWithMinusOne) {
  Channel c = Channel::Sockets();
  Stream s(c.local, c.local);
  listener.Add(&s, &handler);
  struct sigaction action = {}, old;
  action.sa_handler = on_alarm;  // no SA_RESTART
  sigaction(SIGALRM, &action, &old);
  struct itimerval timer = {{0, 0}, {0, 100000}};
  setitimer(ITIMER_REAL, &timer, nullptr);
  double start = now_seconds();
  EXPECT_EQ(listener.Listen(5000000), -1);
  EXPECT_LT(now_seconds() - start, 2.0);
  sigaction(SIGALRM, &old, nullptr);
  EXPECT_TRUE(handler.data.empty());
}

TEST_P(ListenerTest, EmptyListenerIsAProgrammingError) {
  EXPECT_DEATH(listener.Listen(0), "GetSize\\(\\) > 0");
}

// The console thread hands new connections to the command loop's listener
// while that loop waits: the new stream is served without waiting for the
// rest of the time-out.
TEST_P(ListenerTest, StreamAddedByAnotherThreadDuringTheWaitIsServed) {
  Channel idle = Channel::Sockets(), late = Channel::Sockets();
  Stream a(idle.local, idle.local), b(late.local, late.local);
  listener.Add(&a, &handler);
  late.Send("x");
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    listener.Add(&b, &handler);
  });
  double start = now_seconds();
  for (int pass = 0; pass < 2 && handler.data.empty(); pass++) listener.Listen(5000000);
  other.join();
  EXPECT_EQ(handler.data, std::vector<Stream*>{&b});
  EXPECT_LT(now_seconds() - start, 2.0);
}

INSTANTIATE_TEST_SUITE_P(Methods, ListenerTest,
                         ::testing::Values(Listener::EPOLL, Listener::POLL, Listener::SELECT),
                         method_name);

TEST(ListenerSelect, DescriptorAbove1023SwitchesToPollAndIsServed) {
  Channel c = Channel::Sockets();
  ASSERT_EQ(dup2(c.local, 1024), 1024);
  Listener listener(Listener::SELECT);
  Recorder handler;
  Stream low(c.peer, c.peer), high(1024, 1024);
  listener.Add(&low, &handler);
  EXPECT_EQ(listener.GetMethod(), Listener::SELECT);
  listener.Add(&high, &handler);
  EXPECT_EQ(listener.GetMethod(), Listener::POLL);
  c.Send("z");
  EXPECT_EQ(listener.Listen(1000000), 1);
  EXPECT_EQ(handler.data, std::vector<Stream*>{&high});
  close(1024);
}

// The console thread adds a descriptor of 1024 while the command loop
// waits in select: the wait goes on with poll and serves it.
TEST(ListenerSelect, DescriptorAbove1023AddedDuringTheWaitHandsOverToPoll) {
  Channel idle = Channel::Sockets(), late = Channel::Sockets();
  ASSERT_EQ(dup2(late.local, 1024), 1024);
  Listener listener(Listener::SELECT);
  Recorder handler;
  Stream low(idle.local, idle.local), high(1024, 1024);
  listener.Add(&low, &handler);
  late.Send("x");
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    listener.Add(&high, &handler);
  });
  double start = now_seconds();
  for (int pass = 0; pass < 2 && handler.data.empty(); pass++) EXPECT_NO_THROW(listener.Listen(3000000));
  other.join();
  EXPECT_EQ(handler.data, std::vector<Stream*>{&high});
  EXPECT_EQ(listener.GetMethod(), Listener::POLL);
  EXPECT_LT(now_seconds() - start, 2.0);
  close(1024);
}

TEST(ListenerEpoll, InstanceIsCloseOnExec) {
  Listener listener;
  ASSERT_EQ(listener.GetMethod(), Listener::EPOLL);
  int found = 0;
  DIR* dir = opendir("/proc/self/fd");
  ASSERT_NE(dir, nullptr);
  while (struct dirent* entry = readdir(dir)) {
    char target[64] = {};
    std::string path = std::string("/proc/self/fd/") + entry->d_name;
    if (readlink(path.c_str(), target, sizeof target - 1) <= 0) continue;
    if (std::strcmp(target, "anon_inode:[eventpoll]") != 0) continue;
    found++;
    EXPECT_TRUE(fcntl(std::atoi(entry->d_name), F_GETFD) & FD_CLOEXEC);
  }
  closedir(dir);
  EXPECT_EQ(found, 1);
}

}  // namespace
