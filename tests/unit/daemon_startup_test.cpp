// The daemon's log creation, host name, socket options and error report.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pm_jobd.h"

namespace {

// Runs the jobd helpers against real kernel objects: files in a temporary directory, a loopback
// TCP connection, socket pairs, a pipe and /dev/full. The log-creation tests share this fixture,
// which makes a fresh directory before each test and deletes it afterwards, so the file names in
// them cannot collide between runs. The later tests stand alone, but two of them redirect
// descriptor 2 or set the log globals. That state belongs to the whole process, so the descriptor
// and the log pointer have to be put back before the test ends.
class LogDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // string literal.
    char dir[] = "/tmp/pm-jobdlog.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string Path(const char *name) { return dir_ + "/" + name; }
  static std::string Read(const std::string &path) {
    FILE *fp = fopen(path.c_str(), "r");
    if (fp == nullptr) return "<none>";
    char buf[256];
    size_t n = fread(buf, 1, sizeof buf, fp);
    fclose(fp);
    return std::string(buf, n);
  }
  // A failed ASSERT leaves only this helper, not the calling test, and it compiles only because
  // the function returns void.
  static void Write(const std::string &path, const char *text) {
    FILE *fp = fopen(path.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    fputs(text, fp);
    fclose(fp);
  }
  std::string dir_;
};

TEST_F(LogDir, CreatesANewPrivateFile) {
  std::string log = Path("zeruv.1");
  // With the mask cleared, the mode seen below is the one the function asked for; a mask of 077
  // would turn even a 0666 request into 0600.
  umask(0);
  FILE *fp = jobd_create_log(log.c_str());
  umask(022);
  ASSERT_NE(fp, nullptr);
  fputs("line\n", fp);
  fclose(fp);
  struct stat st;
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  // 07777 keeps the permission, set-id and sticky bits and drops the file type that st_mode also
  // carries.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Read(log), "line\n");
}

TEST_F(LogDir, RefusesAnExistingFile) {
  std::string log = Path("zeruv.2");
  Write(log, "someone else's\n");
  // Cleared first so that EEXIST can only come from the call below.
  errno = 0;
  EXPECT_EQ(jobd_create_log(log.c_str()), nullptr);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(Read(log), "someone else's\n");
}

TEST_F(LogDir, NeverFollowsAPlantedLink) {
  std::string target = Path("target"), log = Path("zeruv.3");
  Write(target, "precious\n");
  ASSERT_EQ(symlink(target.c_str(), log.c_str()), 0);
  EXPECT_EQ(jobd_create_log(log.c_str()), nullptr);
  EXPECT_EQ(Read(target), "precious\n");

  // A link to a name that does not exist yet must not create it either.
  std::string absent = Path("absent"), log2 = Path("zeruv.4");
  ASSERT_EQ(symlink(absent.c_str(), log2.c_str()), 0);
  EXPECT_EQ(jobd_create_log(log2.c_str()), nullptr);
  EXPECT_EQ(access(absent.c_str(), F_OK), -1);
}

TEST_F(LogDir, LogDescriptorIsNotInherited) {
  FILE *fp = jobd_create_log(Path("zeruv.5").c_str());
  ASSERT_NE(fp, nullptr);
  // With this flag set, a program started by exec does not get the log's descriptor.
  EXPECT_NE(fcntl(fileno(fp), F_GETFD) & FD_CLOEXEC, 0);
  fclose(fp);
}

TEST(ShortName, UpToTheFirstDot) {
  struct {
    const char *name, *shortname;
  } cases[] = {{"node1.cluster.example", "node1"}, {"node1", "node1"}, {"a.", "a"}, {".x", ""}, {"", ""}};
  for (auto &c : cases) {
    char out[JOBD_NAME_SIZE];
    jobd_short_name(c.name, out, sizeof out);
    EXPECT_STREQ(out, c.shortname) << c.name;
  }
  // Four bytes hold three characters and the NUL, so the name is cut to "lon" long before its dot
  // is reached.
  char small[4];
  jobd_short_name("longname.x", small, sizeof small);
  EXPECT_STREQ(small, "lon");
}

TEST(SocketOptions, TcpConnectionTakesAllThree) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(l, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  // The port stays 0 from the memset, so bind picks a free one; getsockname then writes it into
  // the same struct, which connect uses.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  // The kernel completes the handshake from the backlog, so connect returns although nothing here
  // calls accept.
  ASSERT_EQ(listen(l, 1), 0);
  ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr *>(&a), &len), 0);
  int c = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  EXPECT_EQ(jobd_set_socket_options(c), 0);
  struct linger lg;
  // len is both input and output and still holds an address size, so it is set again for the
  // linger struct.
  len = sizeof lg;
  ASSERT_EQ(getsockopt(c, SOL_SOCKET, SO_LINGER, &lg, &len), 0);
  EXPECT_EQ(lg.l_onoff, 1);
  EXPECT_EQ(lg.l_linger, 60);
  close(c);
  close(l);
}

// The two codes tell which step failed: a local socket gets past the one that yields 202 and stops
// at 203, while a pipe already fails at 202.
TEST(SocketOptions, FailuresGiveTheirMessage) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  EXPECT_EQ(jobd_set_socket_options(sv[0]), 203);  // no TCP_NODELAY on a local socket
  close(sv[0]);
  close(sv[1]);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_EQ(jobd_set_socket_options(p[0]), 202);  // not a socket at all
  close(p[0]);
  close(p[1]);
}

// The error report goes out on descriptor 2 as one SSM_ERROR frame: the text
// without its trailing newline, with its NUL.
TEST(ErrorReport, SendsTheBufferAsOneFrame) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // Until descriptor 2 is restored from this copy, whatever is written to stderr goes into the
  // socket and would mix with the frames.
  int saved = dup(2);
  ASSERT_EQ(dup2(sv[0], 2), 2);
  my_taskid = 7;
  snprintf(msgbuf, sizeof msgbuf, "ERROR: 4163-200  text\n");
  jobd_send_msgbuf(my_taskid);
  jobd_send_error_text(9, "ERROR: other");
  dup2(saved, 2);
  close(saved);
  // With descriptor 2 restored, this closes the last writing end, so the third read below meets
  // the end of the stream and returns -1 instead of waiting.
  close(sv[0]);

  char *data = nullptr;
  int len, type, srce, dest;
  ASSERT_EQ(pm_SSM_read(sv[1], &data, &len, &type, &srce, &dest), 0);
  EXPECT_EQ(type, SSM_ERROR);
  EXPECT_EQ(srce, 7);
  EXPECT_EQ(dest, SSM_HOME_NODE);
  // The text has 21 characters and the NUL makes 22; the explicit length keeps that NUL in the
  // expected string.
  EXPECT_EQ(std::string(data, static_cast<size_t>(len)), std::string("ERROR: 4163-200  text", 22));
  free(data);
  ASSERT_EQ(pm_SSM_read(sv[1], &data, &len, &type, &srce, &dest), 0);
  EXPECT_EQ(srce, 9);
  EXPECT_EQ(std::string(data, static_cast<size_t>(len)), std::string("ERROR: other", 13));
  free(data);
  EXPECT_EQ(pm_SSM_read(sv[1], &data, &len, &type, &srce, &dest), -1);
  close(sv[1]);
}

}  // namespace

namespace {

// A full file system switches the log off for good; nothing is reported
// before the first task was started.
TEST(DaemonLog, FullFileSystemSwitchesTheLogOff) {
  FILE *full = fopen("/dev/full", "w");
  if (full == nullptr) GTEST_SKIP() << "no /dev/full";
  jobd_lfp = full;
  jobdlog = 1;
  send_msg_736 = 0;
  enable_msg_736 = 0;
  // Writes to /dev/full fail with ENOSPC, but a short line would first sit in the stdio buffer.
  // The switch-off shows here only because the line is pushed out before the call returns.
  jobd_log("a line\n");
  EXPECT_EQ(jobdlog, 0);
  EXPECT_EQ(send_msg_736, 1);
  jobd_log("another line\n");  // skipped: the log stays off
  EXPECT_EQ(jobdlog, 0);
  // The global is cleared before the stream is closed, so it never points at a closed FILE.
  jobd_lfp = nullptr;
  fclose(full);
  send_msg_736 = 0;
}

}  // namespace
