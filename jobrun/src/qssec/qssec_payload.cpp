// Credential payloads of the security exchange and their checks.
#include "qssec_payload.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace qssec {

namespace {

// First line of both the payloads and the confirmation. A confirmation therefore passes the first
// check of parse_payload but fails at the "kind" line.
constexpr const char *MAGIC = "qssec 1";

// Ties a key to the member that holds its value, so format_payload and parse_payload work from one
// table and cannot drift apart.
struct field {
  const char *key;
  std::string payload::*member;
};
// The order here is the order of the lines in the text, and the reader demands the same order.
// Reordering or adding entries changes the format for both sides.
const field FIELDS[] = {
    {"kind", &payload::kind},     {"service", &payload::service}, {"host", &payload::host},
    {"client", &payload::client}, {"server", &payload::server},   {"nonce", &payload::nonce},
};

// Accepts 1 to 255 bytes from '!' to '~'. Blanks, line breaks and bytes above ASCII are refused,
// so a value stays one word on one line.
bool printable_word(const std::string &s) {
  if (s.empty() || s.size() > MAX_FIELD) return false;
  for (unsigned char c : s)
    if (c <= ' ' || c >= 127) return false;
  return true;
}

// Exactly 32 digits, lower case as new_nonce writes them; "A" to "F" are refused.
bool hex_text(const std::string &s) {
  if (s.size() != NONCE_HEX) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Both loops advance the same counter, so the device fills just what getrandom left open. The
// result is true when the whole buffer is filled.
bool fill_random(unsigned char *buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = getrandom(buf + got, len - got, 0);
    // A signal can interrupt the call before it delivers anything; that is a retry, not a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == len) return true;
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (got < len) {
    ssize_t n = read(fd, buf + got, len - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  return got == len;
}

}  // namespace

std::string format_payload(const payload &p) {
  std::string text = std::string(MAGIC) + "\n";
  for (const field &f : FIELDS) text += std::string(f.key) + " " + p.*f.member + "\n";
  return text;
}

bool parse_payload(const std::string &text, payload *p, std::string *why) {
  *p = payload{};
  size_t pos = 0;
  auto next_line = [&](std::string *line) {
    // A line counts when its newline is present, so a text cut off in its last line fails as a
    // missing field.
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) return false;
    *line = text.substr(pos, nl - pos);
    pos = nl + 1;
    return true;
  };
  std::string line;
  if (!next_line(&line) || line != MAGIC) {
    *why = "the credential does not carry a security exchange payload";
    return false;
  }
  for (const field &f : FIELDS) {
    std::string key = std::string(f.key) + " ";
    // The key is compared with its blank, so "hostname x" does not pass for "host".
    if (!next_line(&line) || line.compare(0, key.size(), key) != 0) {
      *why = std::string("the credential's payload has no ") + f.key;
      return false;
    }
    std::string value = line.substr(key.size());
    if (!printable_word(value)) {
      *why = std::string("the credential's payload has a malformed ") + f.key;
      return false;
    }
    // Fields are stored as they are read, so after a false return *p may be partly filled and must
    // not be used.
    p->*f.member = value;
  }
  // Anything left after the sixth field, even one more newline, makes the text invalid.
  if (pos != text.size()) {
    *why = "the credential's payload has more than its fields";
    return false;
  }
  if (!hex_text(p->nonce)) {
    *why = "the credential's payload has a malformed nonce";
    return false;
  }
  return true;
}

std::string check_request_fields(const payload &p, const std::string &service, const std::string &local,
                                 const std::string &peer) {
  if (p.kind != KIND_REQUEST) return "the credential is not a launcher's request";
  if (p.service != service) return "the credential was made for the service " + p.service + ", not " + service;
  // The daemon sees the connection from the other end: its local endpoint is the payload's server
  // and its peer is the payload's client.
  if (p.server != local || p.client != peer)
    return "the credential was made for the connection " + p.client + " -> " + p.server + ", not " + peer +
           " -> " + local;
  return "";
}

std::string check_reply(const payload &reply, const payload &sent, const std::string &local,
                        const std::string &peer) {
  if (reply.kind != KIND_REPLY) return "the daemon's credential is not a reply";
  // The nonce ties the reply to this one request; a reply made for an earlier exchange carries
  // another value.
  if (reply.nonce != sent.nonce) return "the daemon's credential does not answer this request (nonce differs)";
  if (reply.service != sent.service || reply.host != sent.host)
    return "the daemon's credential names the service " + reply.service + " on " + reply.host + ", not " +
           sent.service + " on " + sent.host;
  // The launcher's own endpoint is the client here, the mirror image of the test in
  // check_request_fields.
  if (reply.client != local || reply.server != peer)
    return "the daemon's credential was made for the connection " + reply.client + " -> " + reply.server +
           ", not " + local + " -> " + peer;
  return "";
}

std::string confirmation(const std::string &nonce) { return std::string(MAGIC) + "\nconfirm " + nonce + "\n"; }

std::string new_nonce() {
  // Two hex digits per byte, so 16 random bytes give the 32 characters that hex_text expects.
  unsigned char raw[NONCE_HEX / 2];
  if (!fill_random(raw, sizeof raw)) return "";
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : raw) {
    // High half first: the byte 0xa7 becomes "a7".
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

}  // namespace qssec
