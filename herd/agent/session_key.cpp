/*
 * Makes a random session key, or takes one from descriptor 0 or the environment. Both readers use
 * ParseKey, which accepts decimal digits from 0 to 2147483647, and both withdraw the source once
 * read, so child processes do not inherit it.
 */
#include "session_key.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "keyproof.h"
#include "message.h"

const char* const SESSION_KEY_VARIABLE = "HERD_SESSION_KEY";

namespace {

// Decimal digits within int.
bool ParseKey(const std::string& text, int& key) {
  if (text.empty()) return false;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    // Checked at each digit, so value cannot overflow however long the text is; 2147483648 fails
    // at its tenth digit.
    if (value > INT_MAX) return false;
  }
  key = int(value);
  return true;
}

}  // namespace

int RandomSessionKey() {
  const std::string bytes = RandomBytes(4);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes.data());
  // The mask clears the sign bit, since ParseKey takes no minus sign: four bytes of 0xff give
  // 2147483647.
  return int(((uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3]) &
             uint32_t(INT_MAX));
}

int SessionKeyFromInput() {
  std::string line;
  char c;
  while (line.size() <= 16) {
    ssize_t n = read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  int null = open("/dev/null", O_RDONLY);
  if (null >= 0 && null != 0) {
    dup2(null, 0);
    close(null);
  }
  int key = 0;
  if (!ParseKey(line, key)) Error("No session key was read from the standard input.\n");
  return key;
}

bool SessionKeyFromEnvironment(int& key) {
  const char* value = std::getenv(SESSION_KEY_VARIABLE);
  if (!value) return false;
  // Copied first, because unsetenv may invalidate the pointer from getenv.
  const std::string text = value;
  unsetenv(SESSION_KEY_VARIABLE);
  if (!ParseKey(text, key)) Error("The variable %s holds no session key.\n", SESSION_KEY_VARIABLE);
  return true;
}
