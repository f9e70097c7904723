// TCP and Unix-domain sockets over loopback and temporary directories:
// connecting at once and with retries, the private socket file and what
// may be found at its path, the peer's address and user id.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "message.h"
#include "socket.h"
#include "unixsock.h"

namespace {

// The monotonic clock is not moved by changes to the system time, so differences between two
// readings are true durations.
double now_seconds() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

bool close_on_exec(int fd) { return fcntl(fd, F_GETFD) & FD_CLOEXEC; }

struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char name[] = "/tmp/herd-sock-XXXXXX";
    if (!mkdtemp(name)) std::abort();
    path = name;
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

// The other user of the rig, for the checks that need a second user.
const struct passwd* test_user() {
  // Null means that the checks for a second user cannot run, and the callers skip. The entry lives
  // in static storage of the C library, so a later getpwnam or getpwuid call may overwrite it.
  if (geteuid() != 0) return nullptr;
  return getpwnam("jobtest");
}

// Runs `body` in a child process as the test user; true when it exited 0.
template <typename Body>
bool as_test_user(const struct passwd* user, Body body) {
  pid_t pid = fork();
  if (pid == 0) {
    // The groups and the group id go first: once setuid has given up root, the process may no
    // longer change them. Exit code 2 keeps a failed switch apart from a body that returned false.
    if (setgroups(0, nullptr) != 0 || setgid(user->pw_gid) != 0 || setuid(user->pw_uid) != 0)
      _exit(2);
    // _exit ends the child on the spot, so it does not return into the test and run the
    // destructors of the parent's objects, such as the one that removes the directory.
    _exit(body() ? 0 : 1);
  }
  int status;
  waitpid(pid, &status, 0);
  // A child ended by a signal counts as a failure too.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A Unix-domain socket bound at `path` and closed again: the file stays, a
// leftover of a session that ended.
void leave_socket_file(const std::string& path) {
  // Closing a bound socket does not remove its file, and with no listener left a connection to it
  // is refused. The path must be at most 107 characters, since it is copied without a length
  // check.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) std::abort();
  close(fd);
}

// Returns the text of the error raised by Bind, or an empty string when the bind succeeded.
// Searching the empty string finds nothing, so a bind that wrongly succeeds also fails the
// callers' checks.
std::string bind_error(const std::string& path) {
  UnixSocket server;
  try {
    server.Bind(path);
  } catch (Error& e) {
    return e.message;
  }
  server.Close();
  return "";
}

TEST(Socket, BindRandomThenConnectAtTheFirstAttempt) {
  struct Case {
    const char* host;
    const char* peer;
  } cases[] = {{"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    Socket server;
    int port = 0;
    // The port is an output: BindRandom stores the one it obtained, and the client connects to
    // that.
    server.BindRandom(c.host, port);
    EXPECT_GT(port, 0);
    EXPECT_TRUE(close_on_exec(server.FdToRead()));
    Socket client;
    double start = now_seconds();
    // The kernel completes the connection from the listen queue, so Connect can return before
    // Accept is called in the same thread. Staying under half a second shows that no pause between
    // attempts was needed.
    EXPECT_EQ(client.Connect(c.host, port, 3), 0);
    EXPECT_LT(now_seconds() - start, 0.5);
    EXPECT_TRUE(close_on_exec(client.FdToRead()));
    Address peer;
    // Accept returns a new object that the caller must close and delete.
    Socket* accepted = server.Accept(peer);
    EXPECT_STREQ(peer, c.peer);
    EXPECT_TRUE(close_on_exec(accepted->FdToRead()));
    // The same descriptor carries both directions.
    client << 258 << endl;
    int value;
    *accepted >> value >> endl;
    EXPECT_EQ(value, 258);
    accepted->Close();
    delete accepted;
    client.Close();
    server.Close();
  }
}

TEST(Socket, RefusedPortGives111AfterItsAttempts) {
  // Binding and closing a probe yields a port number that was free a moment ago, so the connection
  // is refused rather than answered.
  Socket probe;
  int port = 0;
  probe.BindRandom("127.0.0.1", port);
  probe.Close();  // nothing listens there now
  Socket client;
  double start = now_seconds();
  // Refusal is a return value, 111 (ECONNREFUSED on Linux), not an exception. Two attempts must
  // take 1.9 to 3.5 seconds, which fits about one second for each, the last included.
  EXPECT_EQ(client.Connect("127.0.0.1", port, 2), 111);
  double elapsed = now_seconds() - start;
  EXPECT_GE(elapsed, 1.9);
  EXPECT_LT(elapsed, 3.5);
  // After giving up, no descriptor is left in the object.
  EXPECT_EQ(client.FdToRead(), -1);
}

TEST(Socket, UnresolvableHostIsAFailedCall) {
  Socket client;
  try {
    // The .invalid domain is reserved and does not resolve. Unlike a refused connection, a failed
    // lookup raises an Error.
    client.Connect("no-such-host.invalid", 1, 1);
    FAIL() << "no error";
  } catch (Error& e) {
    // The text is checked in two parts because the arguments and the result between them are not
    // fixed.
    EXPECT_NE(std::strstr(e.message, "System call failed: getaddrinfo(no-such-host.invalid, 1, "),
              nullptr)
        << e.message;
    EXPECT_NE(std::strstr(e.message, ", expected rc ==0."), nullptr) << e.message;
  }
}

TEST(UnixSocket, ConnectWaitsForASocketBoundLater) {
  TempDir dir;
  std::string path = dir.path + "/sock";
  UnixSocket server;
  // The path does not exist for the first 1.5 seconds, so the first attempt must fail and a later
  // one succeed. The bounds of 1 and 4 seconds leave room for where the retry falls.
  std::thread binder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    server.Bind(path);
  });
  UnixSocket client;
  double start = now_seconds();
  int rc = client.Connect(path, 5);
  double elapsed = now_seconds() - start;
  // The binder thread uses the server object, so it must have ended before Accept is called on it.
  binder.join();
  EXPECT_EQ(rc, 0);
  EXPECT_GE(elapsed, 1.0);
  EXPECT_LT(elapsed, 4.0);
  // Starts with a text so that the check below proves Accept clears it: a client that did not bind
  // has no path to report.
  UnixAddress peer = "not emptied";
  UnixSocket* accepted = server.Accept(peer);
  EXPECT_EQ(peer, "");
  EXPECT_TRUE(close_on_exec(accepted->FdToRead()));
  EXPECT_EQ(accepted->PeerUid(), geteuid());
  EXPECT_EQ(client.PeerUid(), geteuid());
  accepted->Close();
  delete accepted;
  client.Close();
  server.Close();
}

TEST(UnixSocket, MissingPathGives111) {
  TempDir dir;
  UnixSocket client;
  // A missing file gives the same result as a refused connection, so callers have one value to
  // test for.
  EXPECT_EQ(client.Connect(dir.path + "/none", 1), 111);
}

// The file is 0600 once bound, and never open to others before that, even
// when the process's mask would allow it.
TEST(UnixSocket, SocketFileIsPrivateFromItsFirstMoment) {
  TempDir dir;
  std::string path = dir.path + "/sock";
  // With an empty mask a plain bind would create the file open to everybody, so any protection
  // seen has to come from Bind itself.
  mode_t mask = umask(0);
  std::atomic<bool> done{false};
  std::atomic<int> open_to_others{0};
  std::thread watcher([&] {
    struct stat st;
    while (!done)
      if (lstat(path.c_str(), &st) == 0 && (st.st_mode & 077)) open_to_others++;
  });
  // The window between creating and restricting a file would be short, so the bind is repeated
  // 2000 times while the watcher polls. The unlink makes every round create the file anew.
  for (int i = 0; i < 2000; i++) {
    UnixSocket server;
    server.Bind(path);
    server.Close();
    unlink(path.c_str());
  }
  // The watcher loops until this is set, so it has to come before the join.
  done = true;
  watcher.join();
  EXPECT_EQ(open_to_others, 0);
  UnixSocket server;
  server.Bind(path);
  // The mask is restored only after the last Bind, which therefore also runs under the empty mask.
  umask(mask);
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  server.Close();
}

TEST(UnixSocket, LeftoverOwnSocketIsReplaced) {
  TempDir dir;
  std::string path = dir.path + "/sock";
  leave_socket_file(path);
  UnixSocket server;
  server.Bind(path);
  UnixSocket client;
  // One attempt is enough only if the path now leads to the new, listening socket and not to the
  // leftover.
  EXPECT_EQ(client.Connect(path, 1), 0);
  client.Close();
  server.Close();
}

TEST(UnixSocket, WhatIsNotALeftoverIsNeverTakenOver) {
  TempDir dir;
  // A live socket: the other session keeps answering.
  std::string live = dir.path + "/live";
  UnixSocket first;
  first.Bind(live);
  EXPECT_NE(bind_error(live).find("System call failed: bind("), std::string::npos);
  UnixSocket client;
  EXPECT_EQ(client.Connect(live, 1), 0);
  client.Close();
  first.Close();
  // A regular file keeps its content.
  std::string file = dir.path + "/file";
  std::ofstream(file) << "data\n";
  EXPECT_NE(bind_error(file).find("System call failed: bind("), std::string::npos);
  std::ifstream in(file);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "data");
  // A symbolic link stays a link, and its target is untouched.
  std::string link = dir.path + "/link";
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  EXPECT_NE(bind_error(link), "");
  struct stat st;
  // lstat looks at the link itself, where stat would follow it and report the regular file.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(UnixSocket, AnotherUsersLeftoverIsNotTakenOver) {
  const struct passwd* user = test_user();
  if (!user) GTEST_SKIP() << "needs root and the test user jobtest";
  TempDir dir;
  // Anybody may create files here, as in /tmp, so the test user can leave a socket. The test
  // itself runs as root, which could delete that file regardless, so the refusal must come from a
  // check of the owner.
  chmod(dir.path.c_str(), 01777);
  std::string path = dir.path + "/sock";
  ASSERT_TRUE(as_test_user(user, [&] {
    leave_socket_file(path);
    return true;
  }));
  EXPECT_NE(bind_error(path).find("System call failed: bind("), std::string::npos);
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user->pw_uid);
}

TEST(UnixSocket, PeerUidIsThatOfTheConnectingUser) {
  const struct passwd* user = test_user();
  if (!user) GTEST_SKIP() << "needs root and the test user jobtest";
  TempDir dir;
  chmod(dir.path.c_str(), 0755);
  std::string path = dir.path + "/sock";
  UnixSocket server;
  server.Bind(path);
  // Connecting needs write permission on the socket file, which Bind gives to the owner alone.
  chmod(path.c_str(), 0666);  // let the other user in for this check
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(user->pw_gid) != 0 || setuid(user->pw_uid) != 0)
      _exit(2);
    UnixSocket client;
    if (client.Connect(path, 3) != 0) _exit(3);
    char c;
    client >> c;  // until the server closes
    _exit(0);
  }
  UnixAddress peer;
  UnixSocket* accepted = server.Accept(peer);
  EXPECT_EQ(accepted->PeerUid(), user->pw_uid);
  accepted->Close();
  delete accepted;
  int status;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  server.Close();
}

TEST(UnixSocket, PathLengthLimit) {
  TempDir dir;
  for (size_t length : {size_t(107), size_t(108)}) {
    std::string path = dir.path + "/";
    // A directory such as /tmp/herd-sock-abcdef plus the slash takes 22 characters, so 85 are
    // added to reach 107 and 86 to reach 108. Linux has 108 bytes for the path, which leaves 107
    // besides the terminating NUL.
    path += std::string(length - path.size(), 's');
    ASSERT_EQ(path.size(), length);
    UnixSocket server;
    if (length == 107) {
      server.Bind(path);
      UnixSocket client;
      EXPECT_EQ(client.Connect(path, 1), 0);
      client.Close();
      server.Close();
      continue;
    }
    try {
      server.Bind(path);
      ADD_FAILURE() << "a 108-character path was bound";
    } catch (Error& e) {
      EXPECT_NE(std::strstr(e.message, "5270-200  System call failed: bind("), nullptr) << e.message;
      // The over-long path is reported as a failed bind with its own errno and is not shortened to
      // some other name.
      EXPECT_EQ(e.errorNo, ENAMETOOLONG);
    }
  }
}

}  // namespace
