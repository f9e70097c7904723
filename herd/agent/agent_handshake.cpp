// The parent's side of the agent handshake.  Every connection to the
// children's port is served on its own, as its bytes arrive, within its own
// deadline, so that silent or slow connections hold up nobody else.  A
// child is registered only once it has proven the session key, and only
// then does this agent prove the key in turn and hand over the subtree.
#include <sys/socket.h>

#include <cerrno>

#include "agent.h"
#include "header.h"
#include "message.h"
#include "tools.h"
#include "waits.h"

namespace {

void SetSendLimit(int fd, int seconds) {
  struct timeval limit = {seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

}  // namespace

int Agent::NodeId(const ConfigList& list) {
  if (list.empty()) return 0;
  auto id = list.front().find("agent_id");
  if (id == list.front().end()) return 0;
  return std::atoi(id->second.c_str());
}

void Agent::ProcessChildConnection(Stream*) {
  info(logFile.c_str(), 2, "Got an agent connection request ...\n");
  Address address;
  if (int(pendingChildren.size()) >= agentWaits.pendingHandshakes) DropOldestHandshake();
  Socket* connection = childrenServer.Accept(address);
  const double deadline = microseconds() + double(agentWaits.handshakeSeconds) * 1000000.0;
  pendingChildren[connection] =
      new PendingChild{connection, ParentHandshake(sessionSecret), "", false, deadline};
  listener->Add(connection, this);
}

// Takes what has arrived of the current message; a whole message moves the
// handshake on.
void Agent::ProcessChildHandshake(Stream* stream) {
  PendingChild& pending = *pendingChildren[stream];
  const size_t size = pending.challenged ? PROOF_SIZE : HELLO_SIZE;
  char bytes[PROOF_SIZE];
  ssize_t n = recv(stream->FdToRead(), bytes, size - pending.message.size(), MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) {
    info(logFile.c_str(), 2, "An agent connection was broken during its handshake.\n");
    DropHandshake(stream);
    return;
  }
  pending.message.append(bytes, size_t(n));
  if (pending.message.size() < size) return;
  if (pending.challenged)
    TakeChildProof(stream);
  else
    TakeChildHello(stream);
}

// The id and the child's nonce: a child of this agent gets the challenge.
void Agent::TakeChildHello(Stream* stream) {
  PendingChild& pending = *pendingChildren[stream];
  if (!pending.handshake.TakeHello(pending.message)) {
    info(logFile.c_str(), 2, "An agent connection sent a malformed handshake.\n");
    DropHandshake(stream);
    return;
  }
  const int id = pending.handshake.AgentId();
  bool mine = false;
  auto top = layout.begin();
  for (auto child = layout.begin(top); child != layout.end(top) && !mine; ++child)
    mine = NodeId(*child) == id;
  if (!mine) {
    info(logFile.c_str(), 2, "Agent %d is not my son.\n", id);
    DropHandshake(stream);
    return;
  }
  // A fresh connection's send buffer takes the challenge whole at once.
  const std::string challenge = pending.handshake.Challenge();
  if (send(stream->FdToWrite(), challenge.data(), challenge.size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
      ssize_t(challenge.size())) {
    info(logFile.c_str(), 2, "An agent connection was broken during its handshake.\n");
    DropHandshake(stream);
    return;
  }
  pending.challenged = true;
  pending.message.clear();
}

void Agent::TakeChildProof(Stream* stream) {
  PendingChild& pending = *pendingChildren[stream];
  const int id = pending.handshake.AgentId();
  if (!pending.handshake.TakeProof(pending.message)) {
    info(logFile.c_str(), 2, "Agent %d did not prove the session key.\n", id);
    DropHandshake(stream);
  } else if (agentMap.count(id)) {
    info(logFile.c_str(), 2, get_message(101), id);
    DropHandshake(stream);
  } else {
    RegisterChild(stream);
  }
}

// This agent's proof, the child's subtree and the flag; then the child is
// one of this agent's connections.
void Agent::RegisterChild(Stream* stream) {
  PendingChild* pending = pendingChildren[stream];
  Socket* connection = pending->connection;
  const int id = pending->handshake.AgentId();
  try {
    SetSendLimit(connection->FdToWrite(), agentWaits.handshakeSeconds);
    const std::string proof = pending->handshake.Proof();
    connection->Write(proof.data(), int(proof.size()));
    auto top = layout.begin();
    auto match = layout.begin(top);
    while (NodeId(*match) != id) ++match;
    ConfigListLayout subtree(match);
    *connection << subtree << endl;
    *connection << int(launchLeafAgents ? 1 : 0) << endl;
    SetSendLimit(connection->FdToWrite(), 0);
  } catch (BrokenConnection&) {
    info(logFile.c_str(), 2, "An agent connection was broken during its handshake.\n");
    DropHandshake(stream);
    return;
  }
  pendingChildren.erase(stream);
  delete pending;
  agentMap[id] = connection;
  upAgents++;
  info(logFile.c_str(), 2, "Agent %d was connected.\n", id);
}

void Agent::DropHandshake(Stream* stream) {
  auto found = pendingChildren.find(stream);
  if (found == pendingChildren.end()) return;
  listener->Delete(stream);
  stream->Close();
  graveyard.push_back(stream);
  delete found->second;
  pendingChildren.erase(found);
}

void Agent::DropLateHandshakes() {
  const double now = microseconds();
  std::vector<Stream*> late;
  for (auto& [stream, pending] : pendingChildren)
    if (now > pending->deadline) late.push_back(stream);
  for (Stream* stream : late) {
    info(logFile.c_str(), 2, "An agent connection did not finish its handshake within %d seconds.\n",
         agentWaits.handshakeSeconds);
    DropHandshake(stream);
  }
}

void Agent::DropOldestHandshake() {
  auto oldest = pendingChildren.begin();
  for (auto it = pendingChildren.begin(); it != pendingChildren.end(); ++it)
    if (it->second->deadline < oldest->second->deadline) oldest = it;
  info(logFile.c_str(), 2, "Too many agent connections at once: the oldest was dropped.\n");
  DropHandshake(oldest->first);
}

void Agent::DropAllHandshakes() {
  while (!pendingChildren.empty()) DropHandshake(pendingChildren.begin()->first);
}
