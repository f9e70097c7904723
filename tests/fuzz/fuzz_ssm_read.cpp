// Frames read with pm_SSM_read from a pipe until end of file or an error.
// Input: byte 0 bit 0 set runs the reader as in a child call (MP_CHILD set,
// where printable text is not taken for plain output); the rest is what
// arrives on the pipe.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <thread>

#include "pm_common.h"

namespace {
void write_and_close(int fd, const uint8_t *data, size_t size) {
  pm_write_all(fd, data, static_cast<int>(size));
  close(fd);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  if (data[0] & 1)
    setenv("MP_CHILD", "1", 1);
  else
    unsetenv("MP_CHILD");
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) abort();
  // Input that fits in the pipe is written at once; a writer thread feeds
  // anything larger.
  std::thread writer;
  int capacity = fcntl(p[1], F_GETPIPE_SZ);
  if (capacity >= static_cast<int>(size))
    write_and_close(p[1], data + 1, size - 1);
  else
    writer = std::thread(write_and_close, p[1], data + 1, size - 1);
  int frames = 0;
  for (;;) {
    char *payload = nullptr;
    int len = 0, type = 0, srce = 0, dest = 0;
    int rc = pm_SSM_read(p[0], &payload, &len, &type, &srce, &dest);
    if (rc == 0) {
      if (len < 0 || (len > 0 && payload == nullptr)) abort();
      // Every byte the reader reports must be inside its buffer.
      volatile char sink = 0;
      for (int i = 0; i < len; i++) sink = static_cast<char>(sink ^ payload[i]);
      (void)sink;
      if (++frames > static_cast<int>(size)) abort();  // no progress
    }
    free(payload);
    if (rc != 0) break;
  }
  close(p[0]);
  if (writer.joinable()) writer.join();
  unsetenv("MP_CHILD");
  return 0;
}
