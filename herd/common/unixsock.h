// Unix-domain streams: a private listening socket at a path, accept and
// connect, and the user id of the peer.
#pragma once

#include <sys/types.h>

#include <string>

#include "stream.h"

// Receives a peer's socket path (empty for an unnamed peer).
typedef std::string UnixAddress;

class UnixSocket : public Stream {
 public:
  UnixSocket();
  explicit UnixSocket(int socket);
  // Listens at `name`, readable and writable by this user alone from its
  // first moment.  A leftover socket of this user that nobody answers on
  // is replaced; anything else at the path is left alone and fails.
  void Bind(const std::string& name);
  // Up to `timeout` attempts one second apart while the path is missing or
  // refuses: 0 once connected, 111 when the attempts ran out.
  int Connect(const std::string& name, int timeout);
  UnixSocket* Accept(UnixAddress& address);
  // The user id of the connected peer, as the system recorded it.
  uid_t PeerUid();
};
