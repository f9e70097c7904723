// The two TCP endpoints of a connection as text, and whether a host name
// names this node as seen from a connection.
#pragma once

#include <sys/socket.h>

#include <string>

namespace qssec {

// One endpoint: "a.b.c.d:port" or "[v6]:port"; IPv4 addresses mapped into
// IPv6 are written as IPv4, so both sides agree whatever their family.
std::string endpoint_text(const struct sockaddr_storage &addr);

// Both endpoints of the connected socket fd.  False with *why set when fd
// is not a connected TCP socket.
bool connection_endpoints(int fd, struct sockaddr_storage *local, struct sockaddr_storage *peer,
                          std::string *why);

// True when host is a name of this node: the host's own name, the name of
// the connection's local address, or a name that resolves to that address.
bool host_names_this_node(const std::string &host, const struct sockaddr_storage &local);

}  // namespace qssec
