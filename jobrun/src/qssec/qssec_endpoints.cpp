// Endpoints of a connection and the names of this node.
#include "qssec_endpoints.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace qssec {

namespace {

// The address of a as IPv4 when it is IPv4 or mapped IPv4.
bool as_ipv4(const struct sockaddr_storage &a, struct in_addr *v4, in_port_t *port) {
  // IPv4 callers are copied straight through. Both outputs stay in network byte order, and neither
  // is written when the function returns false.
  if (a.ss_family == AF_INET) {
    const auto *s = reinterpret_cast<const struct sockaddr_in *>(&a);
    *v4 = s->sin_addr;
    *port = s->sin_port;
    return true;
  }
  if (a.ss_family == AF_INET6) {
    const auto *s = reinterpret_cast<const struct sockaddr_in6 *>(&a);
    if (!IN6_IS_ADDR_V4MAPPED(&s->sin6_addr)) return false;
    // A mapped address is ::ffff:a.b.c.d, 16 bytes long, so the IPv4 part is bytes 12 to 15,
    // already in network order.
    memcpy(v4, s->sin6_addr.s6_addr + 12, 4);
    *port = s->sin6_port;
    return true;
  }
  return false;
}

// The address part alone ("a.b.c.d" or "v6"), "" for other families.
std::string address_text(const struct sockaddr_storage &a) {
  // The buffer starts as an empty string, so a family that takes neither branch below yields "".
  // INET6_ADDRSTRLEN is long enough for IPv4 text as well.
  char buf[INET6_ADDRSTRLEN] = "";
  struct in_addr v4;
  in_port_t port;
  if (as_ipv4(a, &v4, &port)) {
    inet_ntop(AF_INET, &v4, buf, sizeof buf);
  } else if (a.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const struct sockaddr_in6 *>(&a)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

bool same_address(const struct sockaddr *candidate, const struct sockaddr_storage &local) {
  struct sockaddr_storage c;
  memset(&c, 0, sizeof c);
  // The candidate may be shorter than sockaddr_storage, so the copy length comes from its family;
  // copying the full storage size could read past its end.
  size_t len = candidate->sa_family == AF_INET    ? sizeof(struct sockaddr_in)
               : candidate->sa_family == AF_INET6 ? sizeof(struct sockaddr_in6)
                                                  : 0;
  if (len == 0) return false;
  memcpy(&c, candidate, len);
  std::string a = address_text(c);
  // Two addresses without a text form would both be "", so an empty text must not count as a
  // match.
  return !a.empty() && a == address_text(local);
}

}  // namespace

std::string endpoint_text(const struct sockaddr_storage &addr) {
  struct in_addr v4;
  in_port_t port = 0;
  if (as_ipv4(addr, &v4, &port)) return address_text(addr) + ":" + std::to_string(ntohs(port));
  if (addr.ss_family == AF_INET6) {
    port = reinterpret_cast<const struct sockaddr_in6 *>(&addr)->sin6_port;
    // The brackets keep the colons of the address apart from the one before the port.
    return "[" + address_text(addr) + "]:" + std::to_string(ntohs(port));
  }
  return "";
}

bool connection_endpoints(int fd, struct sockaddr_storage *local, struct sockaddr_storage *peer,
                          std::string *why) {
  socklen_t llen = sizeof *local, plen = sizeof *peer;
  memset(local, 0, sizeof *local);
  memset(peer, 0, sizeof *peer);
  if (getsockname(fd, reinterpret_cast<struct sockaddr *>(local), &llen) != 0 ||
      getpeername(fd, reinterpret_cast<struct sockaddr *>(peer), &plen) != 0) {
    *why = std::string("descriptor ") + std::to_string(fd) + " is not a connected socket: " + strerror(errno);
    return false;
  }
  // A connected Unix-domain socket passes both calls above but has no endpoint text, so it is
  // refused here.
  if (endpoint_text(*local).empty() || endpoint_text(*peer).empty()) {
    *why = "descriptor " + std::to_string(fd) + " is not a TCP connection over IPv4 or IPv6";
    return false;
  }
  return true;
}

bool host_names_this_node(const std::string &host, const struct sockaddr_storage &local) {
  if (host.empty()) return false;
  char own[HOST_NAME_MAX + 1] = "";
  // The whole name is compared, ignoring case. A short name does not equal a fully qualified one
  // here; the lookups below may still match it.
  if (gethostname(own, sizeof own) == 0 && strcasecmp(own, host.c_str()) == 0) return true;
  // The name of the local address.
  char name[NI_MAXHOST] = "";
  socklen_t len = local.ss_family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
  // NI_NAMEREQD makes the call fail when the address has no name, instead of returning the address
  // digits as if they were one.
  if (getnameinfo(reinterpret_cast<const struct sockaddr *>(&local), len, name, sizeof name, nullptr, 0,
                  NI_NAMEREQD) == 0 &&
      strcasecmp(name, host.c_str()) == 0)
    return true;
  // A name (or an address text) that resolves to the local address.
  struct addrinfo hints, *res = nullptr;
  memset(&hints, 0, sizeof hints);
  // Naming one socket type keeps the resolver from listing each address again for every type.
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return false;
  bool found = false;
  // One matching address among several is enough. The list is freed after the loop on both
  // outcomes.
  for (struct addrinfo *ai = res; ai != nullptr && !found; ai = ai->ai_next)
    found = same_address(ai->ai_addr, local);
  freeaddrinfo(res);
  return found;
}

}  // namespace qssec
