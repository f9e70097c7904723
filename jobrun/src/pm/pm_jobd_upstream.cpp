// The daemon's writes to its parent (the launcher or the parent daemon).
// Every frame goes into one queue, in order, and leaves with non-blocking
// sends: a parent that stops reading never blocks the daemon.  While the
// queue holds more than its high-water mark, the event loop stops reading
// the sources that feed it (the tasks' output and control pipes and the
// child daemons), so nothing is dropped and memory stays bounded.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pm_jobd.h"

int jobd_parent_wfd = 2;

namespace {

char *queue = nullptr;
size_t queue_room = 0, queue_head = 0, queue_tail = 0;
int broken = 0;  // errno of the send that found the connection gone
bool held = false;  // frames queue up to JOBD_UP_HOLD_BYTES until the hold ends

size_t queued() { return queue_tail - queue_head; }

// A new frame is sent at once unless a hold gathers frames for one write.
int send_new() { return held && queued() < JOBD_UP_HOLD_BYTES ? broken : jobd_up_flush(); }

void make_room(size_t n) {
  if (queue_head > 0 && queue_tail + n > queue_room) {
    memmove(queue, queue + queue_head, queued());
    queue_tail -= queue_head;
    queue_head = 0;
  }
  if (queue_tail + n <= queue_room) return;
  size_t room = queue_room > 0 ? queue_room : 64 * 1024;
  while (room < queue_tail + n) room *= 2;
  queue = static_cast<char *>(PM_REALLOC(queue, room));
  queue_room = room;
}

// One non-blocking send; a descriptor that is not a socket (a test's pipe
// or file) is written as it is.
ssize_t send_some(const char *p, size_t n) {
  ssize_t w = send(jobd_parent_wfd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (w < 0 && errno == ENOTSOCK) w = write(jobd_parent_wfd, p, n);
  return w;
}

long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

void jobd_use_private_parent_descriptor() {
  int fd = fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return;
  jobd_parent_wfd = fd;
  // Descriptor 2 is the connection too: whatever a library would print on
  // it unframed goes nowhere instead.
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, 2);
    close(null);
  }
}

int jobd_up_flush() {
  while (queued() > 0 && broken == 0) {
    ssize_t w = send_some(queue + queue_head, queued());
    if (w > 0) {
      queue_head += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    broken = w < 0 ? errno : EIO;
  }
  if (queued() == 0) queue_head = queue_tail = 0;
  return broken;
}

int jobd_up_bytes(const void *bytes, int n) {
  if (broken != 0) return broken;
  if (n <= 0) return 0;
  make_room(static_cast<size_t>(n));
  memcpy(queue + queue_tail, bytes, static_cast<size_t>(n));
  queue_tail += static_cast<size_t>(n);
  return send_new();
}

int jobd_up_frame(const void *data, int len, int type, int srce, int dest) {
  if (len < 0 || (len > 0 && data == nullptr)) return EINVAL;
  unsigned char hdr[SSM_HEADER_SIZE];
  pm_SSM_pack_header(hdr, len, type, srce, dest);
  if (broken != 0) return broken;
  make_room(SSM_HEADER_SIZE + static_cast<size_t>(len));
  memcpy(queue + queue_tail, hdr, SSM_HEADER_SIZE);
  if (len > 0) memcpy(queue + queue_tail + SSM_HEADER_SIZE, data, static_cast<size_t>(len));
  queue_tail += SSM_HEADER_SIZE + static_cast<size_t>(len);
  return send_new();
}

void jobd_up_hold(bool hold) {
  held = hold;
  if (!hold) jobd_up_flush();
}

bool jobd_up_pending() { return queued() > 0 && broken == 0; }

bool jobd_up_full() { return queued() > JOBD_UP_HIGH_WATER; }

int jobd_up_broken() { return broken; }

void jobd_up_drain(int timeout_ms) {
  held = false;
  long long end = now_ms() + timeout_ms;
  while (jobd_up_flush() == 0 && queued() > 0) {
    long long left = end - now_ms();
    if (left <= 0) return;
    struct pollfd p = {jobd_parent_wfd, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return;
  }
}
