/*
 * Carries out both sides of the key proof. ChildHandshake runs the child's side in one blocking
 * call, while ParentHandshake is a state object whose caller must go through TakeHello, Challenge,
 * TakeProof and Proof in that order. Both sides build proofs with ProofMessage from the same
 * secret, id and nonces, and check the peer's by computing the expected message and comparing it
 * whole.
 */
#include "handshake.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "stream.h"
#include "tools.h"

namespace {

const char* const CHILD_ROLE = "child";
const char* const PARENT_ROLE = "parent";

// Four bytes, highest first: 258 becomes 0, 0, 1, 2. The unsigned copy keeps the shifts well
// defined for negative values.
std::string Int(int value) {
  const uint32_t u = uint32_t(value);
  return {char(u >> 24), char(u >> 16), char(u >> 8), char(u)};
}

// The caller must have checked that four bytes are present at `at`.
int IntAt(const std::string& bytes, size_t at) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  return int((uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]);
}

// A string of the stream holding the bytes in hexadecimal.
std::string HexString(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  // The length counts the closing zero byte: two bytes give four digits and a length of 5.
  return Int(int(hex.size() + 1)) + hex + '\0';
}

// Only lower-case digits are taken, as HexString writes them.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The bytes of a HexString of `count` bytes at `at` in the message, or ""
// when it is not one.
std::string FromHexString(const std::string& message, size_t at, int count) {
  const size_t digits = size_t(2 * count);
  // The size is checked before IntAt and the indexing below, which do not check it themselves.
  if (message.size() < at + 4 + digits + 1) return "";
  if (IntAt(message, at) != int(digits + 1) || message[at + 4 + digits] != '\0') return "";
  std::string bytes;
  for (size_t i = 0; i < digits; i += 2) {
    int high = HexDigit(message[at + 4 + i]), low = HexDigit(message[at + 5 + i]);
    if (high < 0 || low < 0) return "";
    bytes += char(high * 16 + low);
  }
  return bytes;
}

bool EndsMessage(const std::string& message, size_t size) {
  return message.size() == size && message[size - 1] == END_OF_LINE;
}

// Writes all of the bytes; false when the peer is gone.
bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that would
    // end the process. A short write is continued from `done`.
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Reads exactly `size` bytes within the deadline; "" when the peer closed
// or stayed silent.
std::string ReadMessage(int fd, size_t size, double deadline) {
  std::string message;
  // `size` must not exceed PROOF_SIZE, the largest of the messages read here.
  char buffer[PROOF_SIZE];
  while (message.size() < size) {
    const double left = deadline - microseconds();
    if (left <= 0) return "";
    struct pollfd p = {fd, POLLIN, 0};
    // Rounded up, so that the last fraction of a millisecond does not become a busy loop of zero
    // waits: 1500 microseconds left give 2 ms.
    int ready = poll(&p, 1, int(left / 1000) + 1);
    if (ready <= 0) continue;
    // Never asks for more than this message lacks: what the parent sends right after its proof
    // must stay in the descriptor for the stream.
    ssize_t n = read(fd, buffer, size - message.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    message.append(buffer, size_t(n));
  }
  return message;
}

std::string ProofMessage(const std::string& secret, const char* role, int agentId,
                         const std::string& childNonce, const std::string& parentNonce) {
  return HexString(HandshakeProof(secret, role, agentId, childNonce, parentNonce)) + END_OF_LINE;
}

}  // namespace

ParentHandshake::ParentHandshake(const std::string& secret)
    : secret(secret), parentNonce(RandomBytes(NONCE_BYTES)) {}

bool ParentHandshake::TakeHello(const std::string& message) {
  if (!EndsMessage(message, HELLO_SIZE)) return false;
  // A malformed nonce leaves childNonce empty, and TakeProof then refuses whatever follows.
  childNonce = FromHexString(message, 4, NONCE_BYTES);
  if (childNonce.empty()) return false;
  // So far the id is only the child's claim; the proof covers it, so it holds once TakeProof
  // returns true.
  agentId = IntAt(message, 0);
  return true;
}

std::string ParentHandshake::Challenge() const { return HexString(parentNonce) + END_OF_LINE; }

bool ParentHandshake::TakeProof(const std::string& message) {
  if (childNonce.empty() || !EndsMessage(message, PROOF_SIZE)) return false;
  return SameBytes(message, ProofMessage(secret, CHILD_ROLE, agentId, childNonce, parentNonce));
}

// Does not check that TakeProof succeeded; the caller must call it only after that.
std::string ParentHandshake::Proof() const {
  return ProofMessage(secret, PARENT_ROLE, agentId, childNonce, parentNonce);
}

std::string ChildHandshake(int fd, const std::string& secret, int agentId, int seconds) {
  const std::string childNonce = RandomBytes(NONCE_BYTES);
  if (!WriteAll(fd, Int(agentId) + HexString(childNonce) + END_OF_LINE))
    return "the connection was closed";
  // Computed as double, since 2148 seconds in microseconds would already overflow a 32-bit int.
  // Each read gets the full limit anew.
  const double limit = double(seconds) * 1000000.0;
  std::string challenge = ReadMessage(fd, CHALLENGE_SIZE, microseconds() + limit);
  if (challenge.empty()) return "it sent no challenge";
  const std::string parentNonce = FromHexString(challenge, 0, NONCE_BYTES);
  if (parentNonce.empty() || !EndsMessage(challenge, CHALLENGE_SIZE))
    return "it sent a malformed challenge";
  if (!WriteAll(fd, ProofMessage(secret, CHILD_ROLE, agentId, childNonce, parentNonce)))
    return "it refused my proof";
  std::string proof = ReadMessage(fd, PROOF_SIZE, microseconds() + limit);
  if (proof.empty()) return "it did not prove the session key";
  if (!SameBytes(proof, ProofMessage(secret, PARENT_ROLE, agentId, childNonce, parentNonce)))
    return "its proof of the session key was wrong";
  return "";
}
