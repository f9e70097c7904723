/*
 * Sets up TCP connections and hands their descriptors to the Stream base, which then carries the
 * messages. A listening socket gets its port from the system and reports it, so that the port can
 * be passed to the peers that connect; accepting on it yields a separate Socket per connection.
 * Host names are resolved for any address family, and new descriptors are close-on-exec, so
 * programs started later do not inherit them. One descriptor serves both directions of a stream.
 */
#include "socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "assertion.h"
#include "syscall_check.h"
#include "fd_guard.h"
#include "message.h"
#include "tools.h"
#include "waits.h"

namespace {

// Frees the resolver's list on every way out of a scope, including the early return in Connect.
struct AddressList {
  struct addrinfo* first = nullptr;
  ~AddressList() {
    if (first) freeaddrinfo(first);
  }
};

void resolve(const char* hostName, const char* service, int flags, AddressList& list) {
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_flags = flags;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  int rc = getaddrinfo(hostName, service, &hints, &list.first);
  if (rc != 0)
    syscall_failed(rc, "getaddrinfo", {hostName, service, &hints, &list.first}, "==0");
}

int new_socket(int family, int type, int protocol) {
  int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd == -1) syscall_failed(-1, "::socket", {family, type, protocol}, "!=-1");
  return fd;
}

}  // namespace

Socket::Socket() : Stream(-1, -1) {}

Socket::Socket(int socket) : Stream(socket, socket) {}

// Service "0" lets the system pick a free port, which is known only after bind; getsockname reads
// it back.
void Socket::BindRandom(const char* hostName, int& port) {
  AddressList list;
  resolve(hostName, "0", AI_PASSIVE, list);
  struct addrinfo* address = list.first;
  int fd = new_socket(address->ai_family, address->ai_socktype, address->ai_protocol);
  // Holds the descriptor through the calls that can fail, until release passes it to the stream.
  FdGuard guard(fd);
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == -1)
    syscall_failed(-1, "setsockopt", {fd, SOL_SOCKET, SO_REUSEADDR, &on, int(sizeof on)}, "!=-1");
  if (bind(fd, address->ai_addr, address->ai_addrlen) == -1)
    syscall_failed(-1, "bind", {fd, address->ai_addr, int(address->ai_addrlen)}, "!=-1");
  struct sockaddr_storage bound;
  socklen_t length = sizeof bound;
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&bound), &length) == -1)
    syscall_failed(-1, "getsockname", {fd, &bound, &length}, "!=-1");
  char service[NI_MAXSERV];
  int rc = getnameinfo(reinterpret_cast<struct sockaddr*>(&bound), length, nullptr, 0, service,
                       sizeof service, NI_NUMERICSERV);
  if (rc != 0)
    syscall_failed(rc, "getnameinfo", {&bound, int(length), static_cast<void*>(service)}, "==0");
  port = std::atoi(service);
  if (listen(fd, MAX_CONNECTIONS) == -1)
    syscall_failed(-1, "listen", {fd, MAX_CONNECTIONS}, "!=-1");
  Redirect(guard.release(), fd);
}

// `timeout` counts passes, not seconds: 3 passes over a host with two addresses make up to 6
// attempts, each refusal followed by a wait.
int Socket::Connect(const char* hostName, int port, int timeout) {
  HERD_ASSERT(timeout > 0);
  std::string service = itoa(port);
  for (int pass = 0; pass < timeout; pass++) {
    AddressList list;
    // Resolved anew in each pass, so a changed address is picked up while retrying.
    resolve(hostName, service.c_str(), 0, list);
    for (struct addrinfo* address = list.first; address; address = address->ai_next) {
      int fd = new_socket(address->ai_family, address->ai_socktype, address->ai_protocol);
      if (connect(fd, address->ai_addr, address->ai_addrlen) == 0) {
        Redirect(fd, fd);
        return 0;
      }
      {
        FdGuard refused(fd);
        // Only a refusal is retried, as the peer may not be listening yet; other errors are
        // reported at once.
        if (errno != ECONNREFUSED)
          syscall_failed(-1, "connect", {fd, address->ai_addr, int(address->ai_addrlen)}, "!=-1 || errno==ECONNREFUSED");
      }
      errno = 0;
      wait_microseconds(waits.connectRetryMicroseconds);
    }
  }
  return ECONNREFUSED;
}

Socket* Socket::Accept(Address& address) {
  struct sockaddr_storage peer;
  socklen_t length = sizeof peer;
  int fd;
  do {
    // accept4 overwrites the length, so it is reset before each try.
    length = sizeof peer;
    fd = accept4(FdToRead(), reinterpret_cast<struct sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  } while (fd == -1 && errno == EINTR);
  if (fd == -1) syscall_failed(-1, "accept", {FdToRead(), &peer, &length}, "!=-1");
  // The lookup's result is not checked, so the address starts out as an empty string.
  address[0] = '\0';
  getnameinfo(reinterpret_cast<struct sockaddr*>(&peer), length, address, sizeof(Address), nullptr,
              0, NI_NUMERICHOST);
  return new Socket(fd);
}
