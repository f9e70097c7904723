// The daemon's reads from its parent once the peer was accepted: the
// connection is read in large pieces and the frames are taken from the
// buffer, so that a stream of small frames (standard input comes in pieces
// of 1024 bytes) costs one read for many frames instead of two per frame.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pm_jobd.h"

namespace {

constexpr size_t IN_ROOM = 256 * 1024;
// The largest payload the framing accepts.
constexpr int FRAME_MAX = 256 * 1024 * 1024;
char inbuf[IN_ROOM];
size_t in_head = 0, in_tail = 0;

size_t buffered() { return in_tail - in_head; }

// One read into the buffer; 0, -1 at end of file, 1 on an error.
int fill() {
  if (in_head > 0) {
    memmove(inbuf, inbuf + in_head, buffered());
    in_tail -= in_head;
    in_head = 0;
  }
  for (;;) {
    ssize_t n = read(0, inbuf + in_tail, IN_ROOM - in_tail);
    if (n > 0) {
      in_tail += static_cast<size_t>(n);
      return 0;
    }
    if (n == 0) return -1;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      struct pollfd p = {0, POLLIN, 0};
      poll(&p, 1, -1);
      continue;
    }
    return 1;
  }
}

// Takes n bytes out of the buffer into out, reading more as needed.
int take(char *out, size_t n) {
  while (n > 0) {
    if (buffered() == 0) {
      // A large rest goes straight into its place.
      if (n >= IN_ROOM / 2) {
        ssize_t r = read(0, out, n);
        if (r > 0) {
          out += r;
          n -= static_cast<size_t>(r);
          continue;
        }
        if (r == 0) return 1;
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return 1;
      }
      int rc = fill();
      if (rc != 0) return 1;
      continue;
    }
    size_t k = buffered() < n ? buffered() : n;
    memcpy(out, inbuf + in_head, k);
    in_head += k;
    out += k;
    n -= k;
  }
  return 0;
}

}  // namespace

bool jobd_parent_has_frame() {
  if (buffered() < SSM_HEADER_SIZE) return false;
  int length, type, srce, dest;
  pm_SSM_unpack_header(reinterpret_cast<const unsigned char *>(inbuf + in_head), &length, &type, &srce, &dest);
  return length < SSM_HEADER_SIZE || static_cast<size_t>(length) <= buffered();
}

bool jobd_parent_buffered() { return buffered() > 0; }

int jobd_parent_read(char **data, int *len, int *type, int *srce, int *dest) {
  *data = nullptr;
  *len = 0;
  // The parent may answer only what it has: frames gathered for one write
  // leave before the daemon waits.
  if (!jobd_parent_has_frame()) jobd_up_flush();
  while (buffered() < SSM_HEADER_SIZE) {
    int rc = fill();
    if (rc != 0) return rc == -1 && buffered() == 0 ? -1 : 1;
  }
  int length;
  pm_SSM_unpack_header(reinterpret_cast<const unsigned char *>(inbuf + in_head), &length, type, srce, dest);
  if (length < SSM_HEADER_SIZE || length - SSM_HEADER_SIZE > FRAME_MAX) return 1;
  in_head += SSM_HEADER_SIZE;
  *len = length - SSM_HEADER_SIZE;
  if (*len == 0) return 0;
  *data = static_cast<char *>(malloc(static_cast<size_t>(*len) + 1));
  if (*data == nullptr) return 2;
  if (take(*data, static_cast<size_t>(*len)) != 0) {
    free(*data);
    *data = nullptr;
    return 1;
  }
  (*data)[*len] = '\0';
  return 0;
}
