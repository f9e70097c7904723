/*
 * Derives one slow secret from the session key and makes the file tag and the handshake proofs
 * from it with HMAC-SHA-256. Both sides of a handshake must feed the hash the same bytes in the
 * same order, so numbers go in as fixed big-endian bytes whatever the machine. Library failures
 * are reported through Error.
 */
#include "keyproof.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <cerrno>

#include "message.h"
#include "tools.h"

namespace {

// Cost of the derivation: 16 MiB of memory and some tens of milliseconds
// per agent start.
const uint64_t SCRYPT_N = 16384;
// scrypt needs about 128 * N * r bytes: 128 * 16384 * 8 is 16 MiB. Agents with different costs
// derive different secrets and cannot agree.
const uint64_t SCRYPT_R = 8;
const uint64_t SCRYPT_P = 1;
const size_t SECRET_BYTES = 32;

std::string Hmac(const std::string& secret, const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), secret.data(), int(secret.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &length))
    Error("The keyed hash of the session key failed.\n");
  return std::string(reinterpret_cast<char*>(digest), length);
}

std::string BigEndian(int value) {
  const uint32_t u = uint32_t(value);
  return {char(u >> 24), char(u >> 16), char(u >> 8), char(u)};
}

}  // namespace

std::string SessionSecret(int sessionKey, int sessionNum) {
  const std::string password = itoa(sessionKey);
  const std::string salt = "herd session " + itoa(sessionNum);
  unsigned char secret[SECRET_BYTES];
  if (EVP_PBE_scrypt(password.data(), password.size(),
                     reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), SCRYPT_N,
                     SCRYPT_R, SCRYPT_P, 0, secret, sizeof secret) != 1)
    Error("The session secret could not be derived from the session key.\n");
  return std::string(reinterpret_cast<char*>(secret), sizeof secret);
}

int SessionFileTag(const std::string& secret) {
  const std::string digest = Hmac(secret, "file names");
  const unsigned char* d = reinterpret_cast<const unsigned char*>(digest.data());
  // Unsigned bytes keep a high byte from sign-extending, and the mask clears the sign bit: digest
  // bytes ff 00 00 01 give 0x7f000001.
  return int(((uint32_t(d[0]) << 24) | (uint32_t(d[1]) << 16) | (uint32_t(d[2]) << 8) | d[3]) &
             0x7fffffffu);
}

std::string RandomBytes(int count) {
  std::string bytes(size_t(count), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = getrandom(&bytes[got], bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Error("The system's random source failed.\n");
    got += size_t(n);
  }
  return bytes;
}

std::string HandshakeProof(const std::string& secret, const char* role, int agentId,
                           const std::string& childNonce, const std::string& parentNonce) {
  // The zero byte ends the role and the id is always four bytes, so these fields cannot run
  // together. The nonces have no separator and rely on a fixed length.
  std::string data = role;
  data += '\0';
  data += BigEndian(agentId) + childNonce + parentNonce;
  return Hmac(secret, data);
}

bool SameBytes(const std::string& a, const std::string& b) {
  // The length test comes first because CRYPTO_memcmp reads a.size() bytes from both strings.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}
