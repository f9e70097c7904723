// Frames from a peer that has not been authenticated yet: read within a
// time limit and up to a size limit, so that a peer that sends nothing, half
// a frame or a huge one can neither hold the root daemon nor make it
// allocate what it asks.
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "pm_jobd.h"

int jobd_block_wait_s = JOBD_START_BLOCK_WAIT_S;

namespace {

long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Reads exactly n bytes before the deadline: 0, -1 at end of file before
// any byte (when at_start), 1 on an error or a short read, 4 at the deadline.
int read_before(int fd, char *buf, int n, long long deadline, bool at_start) {
  int got = 0;
  while (got < n) {
    long long left = deadline - now_ms();
    if (left <= 0) return 4;
    struct pollfd p = {fd, POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return 1;
    if (rc == 0) return 4;
    ssize_t r = read(fd, buf + got, static_cast<size_t>(n - got));
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r < 0) return 1;
    if (r == 0) return at_start && got == 0 ? -1 : 1;
    got += static_cast<int>(r);
  }
  return 0;
}

}  // namespace

void jobd_block_wait_tuning() {
  const char *v = getenv("MP_S_JOBD_BLOCK_WAIT");
  if (v == nullptr) return;
  char *end = nullptr;
  long n = strtol(v, &end, 10);
  if (end != v && *end == '\0' && n >= 1 && n <= JOBD_START_BLOCK_WAIT_S) jobd_block_wait_s = static_cast<int>(n);
}

int jobd_read_bounded_frame(int fd, int max_payload, char **data, int *len, int *type, int *srce, int *dest) {
  long long deadline = now_ms() + static_cast<long long>(jobd_block_wait_s) * 1000;
  unsigned char hdr[SSM_HEADER_SIZE];
  *data = nullptr;
  *len = 0;
  int rc = read_before(fd, reinterpret_cast<char *>(hdr), SSM_HEADER_SIZE, deadline, true);
  if (rc != 0) return rc;
  int length = 0;
  pm_SSM_unpack_header(hdr, &length, type, srce, dest);
  if (length < SSM_HEADER_SIZE) return 1;
  if (length - SSM_HEADER_SIZE > max_payload) {
    *len = length - SSM_HEADER_SIZE;
    return 5;
  }
  *len = length - SSM_HEADER_SIZE;
  // Room for a NUL after the payload, for the readers that take it as text.
  *data = static_cast<char *>(malloc(static_cast<size_t>(*len) + 1));
  if (*data == nullptr) return 2;
  rc = read_before(fd, *data, *len, deadline, false);
  if (rc != 0) {
    free(*data);
    *data = nullptr;
    return rc == -1 ? 1 : rc;
  }
  (*data)[*len] = '\0';
  return 0;
}
