// The daemon's tokenizer jobdstrtok.  Input: byte 0 picks the delimiter set,
// the rest is the text (up to its first NUL).  Every token must lie in the
// text, and the tokens must run out.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pm_jobd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const char *const sets[] = {"\t =", "\t \n", ":", ",", " ", "", "\n", "=;,"};
  if (size == 0 || size > 65536) return 0;
  const char *delims = sets[data[0] % (sizeof sets / sizeof sets[0])];
  size_t n = size - 1;
  char *text = static_cast<char *>(malloc(n + 1));
  memcpy(text, data + 1, n);
  text[n] = '\0';
  size_t len = strlen(text);
  int count = 0;
  for (char *tok = jobdstrtok(text, delims); tok != nullptr; tok = jobdstrtok(nullptr, delims)) {
    if (tok < text || tok > text + len) abort();
    if (strpbrk(tok, delims) != nullptr && delims[0] != '\0') abort();
    if (++count > static_cast<int>(len) + 1) abort();
  }
  // Once exhausted, it stays exhausted.
  if (jobdstrtok(nullptr, delims) != nullptr) abort();
  free(text);
  return 0;
}
