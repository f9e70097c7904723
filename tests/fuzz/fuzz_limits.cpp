// The node limits file reader jobd_read_limits_file.  Input: an optional
// environment part ended by a NUL byte, whose lines give MP_BUFFER_MEM,
// MP_USE_DK and MP_CC_BUF_MEM in that order (an empty line leaves the
// variable unset); then the file.  The daemon log goes to /dev/null so that
// every log line is formatted.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pm_jobd.h"
#include "pm_jobd_limits.h"

namespace {
const char *const limit_vars[] = {"MP_BUFFER_MEM", "MP_USE_DK", "MP_CC_BUF_MEM"};
char file_path[64];
int file_fd = -1;

void clear_vars() {
  for (const char *v : limit_vars) unsetenv(v);
}

void set_vars(const char *text, size_t n) {
  size_t k = 0, start = 0;
  for (size_t i = 0; i <= n && k < 3; i++) {
    if (i == n || text[i] == '\n') {
      std::string value(text + start, i - start);
      if (!value.empty()) setenv(limit_vars[k], value.c_str(), 1);
      k++;
      start = i + 1;
    }
  }
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  snprintf(file_path, sizeof file_path, "/tmp/fuzz_limits.XXXXXX");
  file_fd = mkstemp(file_path);
  if (file_fd < 0) abort();
  jobd_lfp = fopen("/dev/null", "w");
  if (jobd_lfp == nullptr) abort();
  jobdlog = 1;
  atexit([] { unlink(file_path); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65536) return 0;
  const char *text = reinterpret_cast<const char *>(data);
  const char *nul = static_cast<const char *>(memchr(text, '\0', size));
  clear_vars();
  size_t file_start = 0;
  if (nul != nullptr) {
    set_vars(text, static_cast<size_t>(nul - text));
    file_start = static_cast<size_t>(nul - text) + 1;
  }
  if (ftruncate(file_fd, 0) != 0) abort();
  size_t n = size - file_start;
  if (n > 0 && pwrite(file_fd, text + file_start, n, 0) != static_cast<ssize_t>(n)) abort();
  jobd_read_limits_file(file_path);
  clear_vars();
  return 0;
}
