#include "unixsock.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "assertion.h"
#include "syscall_check.h"
#include "fd_guard.h"
#include "message.h"
#include "socket.h"
#include "waits.h"

namespace {

// The longest path that fits the address with its terminating NUL.
const size_t MAX_PATH = sizeof(((struct sockaddr_un*)nullptr)->sun_path) - 1;

int new_socket() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd == -1) syscall_failed(-1, "::socket", {AF_UNIX, SOCK_STREAM, 0}, "!=-1");
  return fd;
}

// The address of `name`; false (with errno ENAMETOOLONG) when it does not
// fit, and nothing is written beyond the address.
bool make_address(const std::string& name, struct sockaddr_un& address, socklen_t& length) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  length = socklen_t(offsetof(struct sockaddr_un, sun_path) + name.size());
  if (name.size() > MAX_PATH || name.find('\0') != std::string::npos) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(address.sun_path, name.data(), name.size());
  return true;
}

// A file at the path is taken over only when it is this user's socket and
// nothing answers on it: a leftover of a session that ended.  A live
// socket, another user's file or anything but a socket stays, and the bind
// then fails on it.
void remove_leftover(const std::string& name, const struct sockaddr_un& address,
                     socklen_t length) {
  struct stat st;
  if (lstat(name.c_str(), &st) == -1) return;
  if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) return;
  // Without blocking: a server whose backlog is full counts as live.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd == -1) return;
  int rc = connect(fd, reinterpret_cast<const struct sockaddr*>(&address), length);
  int err = errno;
  close(fd);
  if (rc == -1 && err == ECONNREFUSED) unlink(name.c_str());
  errno = 0;
}

}  // namespace

UnixSocket::UnixSocket() : Stream(-1, -1) {}

UnixSocket::UnixSocket(int socket) : Stream(socket, socket) {}

void UnixSocket::Bind(const std::string& name) {
  int fd = new_socket();
  FdGuard guard(fd);
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == -1)
    syscall_failed(-1, "setsockopt", {fd, SOL_SOCKET, SO_REUSEADDR, &on, int(sizeof on)}, "!=-1");
  struct sockaddr_un address;
  socklen_t length;
  if (!make_address(name, address, length))
    syscall_failed(-1, "bind", {fd, &address, int(length)}, "!=-1");
  remove_leftover(name, address, length);
  // The file is created with the socket's own mode, less the process's
  // mask: private from its first moment, whatever the mask allows.
  if (fchmod(fd, 0600) == -1) syscall_failed(-1, "fchmod", {fd, 0600}, "!=-1");
  int rc = bind(fd, reinterpret_cast<struct sockaddr*>(&address), length);
  if (rc == -1) syscall_failed(-1, "bind", {fd, &address, int(length)}, "!=-1");
  if (chmod(name.c_str(), 0600) == -1) syscall_failed(-1, "chmod", {name, 0600}, "!=-1");
  if (listen(fd, MAX_CONNECTIONS) == -1)
    syscall_failed(-1, "listen", {fd, MAX_CONNECTIONS}, "!=-1");
  Redirect(guard.release(), fd);
}

int UnixSocket::Connect(const std::string& name, int timeout) {
  HERD_ASSERT(timeout > 0);
  for (int attempt = 0; attempt < timeout; attempt++) {
    int fd = new_socket();
    FdGuard guard(fd);
    struct sockaddr_un address;
    socklen_t length;
    int rc = make_address(name, address, length)
                 ? connect(fd, reinterpret_cast<struct sockaddr*>(&address), length)
                 : -1;
    if (rc == 0) {
      Redirect(guard.release(), fd);
      return 0;
    }
    if (errno != ECONNREFUSED && errno != ENOENT)
      syscall_failed(-1, "connect", {fd, &address, int(length)}, "!=-1 || errno==ECONNREFUSED || errno==ENOENT");
    errno = 0;
    wait_microseconds(waits.connectRetryMicroseconds);
  }
  return ECONNREFUSED;
}

UnixSocket* UnixSocket::Accept(UnixAddress& address) {
  struct sockaddr_un peer;
  socklen_t length;
  int fd;
  do {
    length = sizeof peer;
    fd = accept4(FdToRead(), reinterpret_cast<struct sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  } while (fd == -1 && errno == EINTR);
  if (fd == -1) syscall_failed(-1, "accept", {FdToRead(), &peer, &length}, "!=-1");
  const size_t offset = offsetof(struct sockaddr_un, sun_path);
  address.clear();
  if (length > offset && peer.sun_path[0] != '\0')
    address.assign(peer.sun_path, strnlen(peer.sun_path, length - offset));
  return new UnixSocket(fd);
}

uid_t UnixSocket::PeerUid() {
  struct ucred credentials;
  socklen_t length = sizeof credentials;
  int fd = FdToRead();
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == -1)
    syscall_failed(-1, "getsockopt", {fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length}, "!=-1");
  return credentials.uid;
}
