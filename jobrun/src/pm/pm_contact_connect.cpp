// The connections of a contact: the daemons' addresses and sockets, the TCP
// connections with their retries on time-outs, and the socket options.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "pm_common.h"
#include "pm_common_options.h"
#include "pm_contact_dk.h"
#include "pm_contact_phases.h"

int (*pm_get_sockfd)(int port, pm_node *nodes, int entry, void *addr, int len) = pm_get_sockfd_4;
int (*pm_contact_connect_fn)(int fd, const struct sockaddr *addr, socklen_t len) = connect;

namespace {

// The address text of daemon entry's host (under the checkpoint product its
// address there).
const char *entry_address(pm_node *nodes, int entry) {
  const pm_node &n = nodes[master_info[entry].taskid];
  return rum && n.vaddr[0] != '\0' ? n.vaddr : n.addr;
}

void sleep_notice(int entry) {
  const char *v = pm_contact_getenv("MP_JOBD_SLEEP");
  if (v == nullptr || entry != 0) return;
  fprintf(stderr, "JOBDs about to sleep in main() for %s seconds...\n", v);
  fflush(stderr);
}

void dump_address6(const void *addr) {
  const sockaddr_in6 *a = static_cast<const sockaddr_in6 *>(addr);
  printf("address data:: family:%d\tport:%d(0x%x)\taddress:", a->sin6_family, a->sin6_port, a->sin6_port);
  for (int i = 0; i < 16; ++i) printf("%03d.", a->sin6_addr.s6_addr[i]);
  printf("\n");
  fflush(stdout);
}

void say_errno(int err) { _sayMessage_noX(MSG_ERROR, jobrun_cat, 551, strerror(err)); }

// One connection attempt; 0, or the error number.  An interrupted connect
// completes in the background: wait for it unless the program is told to end.
int connect_once(int fd, const void *addr, int len) {
  const sockaddr *sa = static_cast<const sockaddr *>(addr);
  if (sa->sa_family != AF_INET && sa->sa_family != AF_INET6) return EINVAL;  // address text did not convert
  if (pm_contact_connect_fn(fd, sa, static_cast<socklen_t>(len)) == 0) return 0;
  int err = errno;
  while (err == EINTR && !pm_terminate) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, -1) < 0) continue;
    socklen_t el = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0) err = errno;
    return err;
  }
  return err;
}

// Connects daemon position k.  0 to go on, -1 to end the contact.
int connect_daemon(pm_contact_state *st, int k, sockaddr_storage *addr, int alen) {
  int e = st->entry[k];
  pm_master &m = master_info[e];
  for (int attempt = 1;; ++attempt) {
    int fd = pm_get_sockfd(mainport, st->nodes, e, addr, alen);
    if (fd < 0) {
      int err = errno;
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 13);
      say_errno(err);
      return -1;
    }
    m.fd = fd;
    for (int i = 0; i < m.count; ++i) sockfd[m.tasks[i]] = fd;
    int err = connect_once(fd, addr, alen);
    if (pm_terminate) {
      pm_contact_report(st, 2, st->connected);
      return -1;
    }
    if (err == 0) {
      if (attempt > 1)
        _sayDebug_noX(1, "Connect to task %d (%s) after %d retries", m.taskid, pm_contact_host(st, e), attempt - 1);
      st->connected[e] = 1;
      return 0;
    }
    errno = err;
    perror("connect");
    if (isFamily == AF_INET6) dump_address6(addr);
    if (err == ETIMEDOUT && attempt < PM_CONNECT_ATTEMPTS) {
      close(fd);
      m.fd = -1;
      continue;
    }
    _sayDebug_noX(1, "pm_contact: connect failed");
    say_errno(err);
    _sayDebug_noX(1, "Couldn't connect to task %d (%s)", m.taskid, pm_contact_host(st, e));
    max_err = 1;
    return 0;
  }
}

int set_int_option(int fd, int name) {
  int one = 1;
  return setsockopt(fd, SOL_SOCKET, name, &one, sizeof one);
}

}  // namespace

int pm_get_sockfd_4(int port, pm_node *nodes, int entry, void *addr, int len) {
  memset(addr, 0, static_cast<size_t>(len));
  sockaddr_in *a = static_cast<sockaddr_in *>(addr);
  a->sin_family = AF_INET;
  a->sin_port = static_cast<in_port_t>(port);
  if (inet_pton(AF_INET, entry_address(nodes, entry), &a->sin_addr) != 1) a->sin_family = AF_UNSPEC;
  sleep_notice(entry);
  return socket(AF_INET, SOCK_STREAM, 0);
}

int pm_get_sockfd_6(int port, pm_node *nodes, int entry, void *addr, int len) {
  memset(addr, 0, static_cast<size_t>(len));
  sockaddr_in6 *a = static_cast<sockaddr_in6 *>(addr);
  a->sin6_family = AF_INET6;
  a->sin6_port = static_cast<in_port_t>(port);
  if (inet_pton(AF_INET6, entry_address(nodes, entry), &a->sin6_addr) != 1) a->sin6_family = AF_UNSPEC;
  sleep_notice(entry);
  return socket(AF_INET6, SOCK_STREAM, 0);
}

int pm_contact_connect(pm_contact_state *st) {
  if (pm_contact_getenv("MP_I_TAVO") != nullptr) {
    // The connections were made before: take the descriptors as they are.
    for (int k = 0; k < st->ndaemons; ++k) {
      int e = st->entry[k];
      for (int i = 0; i < master_info[e].count; ++i) sockfd[master_info[e].tasks[i]] = master_info[e].fd;
      st->connected[e] = 1;
    }
    return 0;
  }
  if (mp_batch || interactive_dk) return pm_contact_spawn_connect(st);
  pm_get_sockfd = isFamily == AF_INET ? pm_get_sockfd_4 : pm_get_sockfd_6;
  int alen = isFamily == AF_INET ? static_cast<int>(sizeof(sockaddr_in)) : static_cast<int>(sizeof(sockaddr_in6));
  sockaddr_storage addr;
  for (int k = 0; k < st->ndaemons; ++k)
    if (connect_daemon(st, k, &addr, alen) != 0) return -1;
  return 0;
}

int pm_contact_options(pm_contact_state *st) {
  for (int k = 0; k < st->ndaemons; ++k) {
    int fd = master_info[st->entry[k]].fd;
    if (fd < 0) continue;
    linger lg{1, PM_LINGER_SECONDS};
    if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0) {
      int err = errno;
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 23);
      say_errno(err);
      max_err = 1;
    }
    // Frames go out as they are written: a short frame right after another
    // (the command, then its go-ahead) would otherwise wait for the
    // daemon's delayed acknowledgement, tens of milliseconds per step.
    int one = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
      int err = errno;
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 14);
      say_errno(err);
      max_err = 1;
    }
    for (int name : {SO_REUSEADDR, SO_KEEPALIVE}) {
      if (set_int_option(fd, name) != 0) {
        int err = errno;
        _sayMessage_noX(MSG_ERROR, jobrun_cat, 14);
        say_errno(err);
        max_err = 1;
      }
    }
  }
  return max_err > 0 ? max_err : 0;
}
