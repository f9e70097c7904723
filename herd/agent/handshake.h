// The agent handshake: a child and its parent prove to each other that they
// know the session key, neither sending it.  The child sends its id and a
// nonce, the parent its own nonce; the child then sends its proof, and only
// once that holds does the parent send its own proof, followed by the
// child's subtree and the launch-leaf-agents flag.  A proof is the keyed
// hash of the session secret over the side's role, the child's id and both
// nonces, so that it is good for this one connection and this one side.
//
// Every message has a fixed size and travels in the stream's encoding: the
// nonces and proofs as strings of hexadecimal digits, ended by END_OF_LINE.
#pragma once

#include <string>

#include "keyproof.h"

// int agent id, string child nonce, end of message.
const int HELLO_SIZE = 4 + 4 + 2 * NONCE_BYTES + 1 + 1;
// string parent nonce, end of message.
const int CHALLENGE_SIZE = 4 + 2 * NONCE_BYTES + 1 + 1;
// string proof, end of message (both sides).
const int PROOF_SIZE = 4 + 2 * PROOF_BYTES + 1 + 1;

// The parent's side of one connection; the caller feeds it each message
// once it has arrived whole.
class ParentHandshake {
 public:
  explicit ParentHandshake(const std::string& secret);
  // The child's first message; false when it is malformed.
  bool TakeHello(const std::string& message);
  int AgentId() const { return agentId; }
  // The parent's nonce, to be sent after the hello.
  std::string Challenge() const;
  // The child's proof message; true when it proves the key for this id and
  // both nonces of this connection.
  bool TakeProof(const std::string& message);
  // The parent's own proof message, for a child that proved itself.
  std::string Proof() const;

 private:
  std::string secret;
  std::string parentNonce;
  std::string childNonce;
  int agentId = -1;
};

// The child's side over a connected descriptor, up to the parent's proof;
// each read waits at most `seconds`.  "" when the parent proved the key,
// otherwise the reason why it is not taken as the parent.
std::string ChildHandshake(int fd, const std::string& secret, int agentId, int seconds);
