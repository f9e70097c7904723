// The session key's cryptography, in one place: the secret that the agents
// derive from the key, the proofs of knowing it, the number that stands for
// the key in file names, and random nonces.
#pragma once

#include <string>

// Bytes of a nonce and of a proof.
const int NONCE_BYTES = 16;
const int PROOF_BYTES = 32;

// The secret of a session: a slow derivation of its key, so that a number
// or a proof made from the secret costs a search of the key space dearly.
// Agents of one session (same key, same session number) derive the same
// secret.
std::string SessionSecret(int sessionKey, int sessionNum);

// A non-negative number derived from the secret, used in the names of a
// session's files in place of the key.
int SessionFileTag(const std::string& secret);

// Fresh bytes from the system's random source; raises an Error when it
// fails.
std::string RandomBytes(int count);

// The keyed hash of one side of the agent handshake over the agent id, the
// side's role and both nonces.
std::string HandshakeProof(const std::string& secret, const char* role, int agentId,
                           const std::string& childNonce, const std::string& parentNonce);

// Equal byte strings, compared in a time that does not depend on where
// they differ.
bool SameBytes(const std::string& a, const std::string& b);
