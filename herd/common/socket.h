// TCP streams that listen on a port the system chooses, accept and connect.
#pragma once

#include "stream.h"

// Receives a peer's numeric host address.
typedef char Address[1025];

// The listen backlog of both kinds of socket.
const int MAX_CONNECTIONS = 8192;

class Socket : public Stream {
 public:
  Socket();
  explicit Socket(int socket);
  // Listens on the first address of `hostName`; the port is returned.
  void BindRandom(const char* hostName, int& port);
  // Up to `timeout` passes over the host's addresses, one second after
  // each refused attempt: 0 once connected, 111 when every one was refused.
  int Connect(const char* hostName, int port, int timeout);
  // A new connection, owned by the caller, and the peer's address.
  Socket* Accept(Address& address);
};
