// Queued, non-blocking writes to the child daemons and the tasks' control
// pipes.  A child daemon's connection is written with per-call
// non-blocking sends (its blocking reads elsewhere stay as they are); a
// task's control pipe (or any descriptor that is not a socket) is made
// non-blocking, since only this queue writes it.
#include "pm_jobd_outbound.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include "pm_jobd_loop.h"

// Each descriptor has its own byte queue: a frame is packed at the end, and what the descriptor
// accepts at that moment is sent from the front, so frames leave in order and a slow reader only
// lengthens its own queue. Later flushes, or a drain that waits in poll, move the rest. A failed
// send empties the queue and gives the errno to the caller, except in the flush, which reports it
// and ends the daemon. A running total over the queues tells when they hold too much.
bool jobd_in_event_loop = false;

namespace {

// Bytes before head have been sent, those from head on are still to go. The owner and index change
// only when a frame enters an empty queue.
struct out_queue {
  std::vector<char> bytes;
  size_t head = 0;
  jobd_out_owner owner = JOBD_OUT_CHILD;
  int index = -1;
  bool plain_write = false;  // not a socket: written with write on a non-blocking descriptor
  size_t queued() const { return bytes.size() - head; }
};

// Growing this vector can move its elements, so a reference into it is taken after the resize in
// jobd_out_frame.
std::vector<out_queue> queues;  // indexed by descriptor
// Equals the sum of queued() over the queues, so every append, send and drop has to adjust it.
size_t total_queued = 0;

out_queue *queue_of(int fd) {
  return fd >= 0 && static_cast<size_t>(fd) < queues.size() ? &queues[static_cast<size_t>(fd)] : nullptr;
}

void make_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void clear(out_queue &q) {
  total_queued -= q.queued();
  q.bytes.clear();
  q.head = 0;
}

// Sends what fd takes now; 0 (also when frames stay queued) or the errno of
// a failed send.
int send_some(int fd) {
  out_queue &q = queues[static_cast<size_t>(fd)];
  while (q.queued() > 0) {
    const char *p = q.bytes.data() + q.head;
    ssize_t w = q.plain_write ? write(fd, p, q.queued()) : send(fd, p, q.queued(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w < 0 && errno == ENOTSOCK) {
      // send refuses a descriptor that is not a socket; nothing has left yet, so the same bytes
      // are tried again with write.
      make_nonblocking(fd);
      q.plain_write = true;
      continue;
    }
    if (w > 0) {
      q.head += static_cast<size_t>(w);
      total_queued -= static_cast<size_t>(w);
      // What has left is given back once it is most of the queue.
      if (q.head >= 1024 * 1024 && q.head > q.bytes.size() / 2) {
        // With 3 MiB in the vector and 1.6 MiB sent, the 1.4 MiB left move to the front. Waiting
        // for more than half keeps each move smaller than what was already sent.
        q.bytes.erase(q.bytes.begin(), q.bytes.begin() + static_cast<std::ptrdiff_t>(q.head));
        q.head = 0;
      }
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    // A call that takes no bytes yet reports no error counts as EIO, otherwise this loop could
    // spin.
    return w < 0 ? errno : EIO;
  }
  q.bytes.clear();
  q.head = 0;
  return 0;
}

[[noreturn]] void send_failed(const out_queue &q) {
  // The index is looked up in the table that matches the owner, so it must stay valid while frames
  // are queued.
  int id = q.owner == JOBD_OUT_CHILD ? jobd_child(q.index)->taskid : task_info[q.index].taskid;
  jobd_report_from(id, MSG_ERROR, q.owner == JOBD_OUT_CHILD ? 655 : 647, id);
  jobd_exit(1);
}

long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

int jobd_out_frame(int fd, jobd_out_owner owner, int index, const void *data, int len, int type, int srce,
                   int dest) {
  if (fd < 0 || len < 0 || (len > 0 && data == nullptr)) return EINVAL;
  if (static_cast<size_t>(fd) >= queues.size()) queues.resize(static_cast<size_t>(fd) + 1);
  out_queue &q = queues[static_cast<size_t>(fd)];
  if (q.queued() == 0) {
    q.owner = owner;
    q.index = index;
    q.plain_write = owner == JOBD_OUT_TASK;
    if (q.plain_write) make_nonblocking(fd);
  }
  size_t at = q.bytes.size();
  // Header and payload are appended as one block, behind the tail of any frame that is only partly
  // sent.
  q.bytes.resize(at + SSM_HEADER_SIZE + static_cast<size_t>(len));
  pm_SSM_pack_header(reinterpret_cast<unsigned char *>(q.bytes.data() + at), len, type, srce, dest);
  if (len > 0) memcpy(q.bytes.data() + at + SSM_HEADER_SIZE, data, static_cast<size_t>(len));
  total_queued += SSM_HEADER_SIZE + static_cast<size_t>(len);
  int rc = send_some(fd);
  if (rc != 0) clear(q);
  return rc;
}

void jobd_out_flush() {
  for (size_t fd = 0; fd < queues.size(); fd++) {
    out_queue &q = queues[fd];
    if (q.queued() == 0) continue;
    // A reaped task is tested before the send, because a failure on its pipe would otherwise end
    // the daemon.
    if (q.owner == JOBD_OUT_TASK && task_info[q.index].exited) {
      clear(q);
      continue;
    }
    if (send_some(static_cast<int>(fd)) != 0) send_failed(q);
  }
}

int jobd_out_drain_fd(int fd, int timeout_ms) {
  long long end = now_ms() + timeout_ms;
  for (;;) {
    out_queue *q = queue_of(fd);
    if (q == nullptr || q->queued() == 0) return 0;
    int rc = send_some(fd);
    if (rc != 0) {
      clear(*q);
      return rc;
    }
    if (q->queued() == 0) return 0;
    // The remaining time is worked out anew on each round, so partial sends and interrupted polls
    // do not extend the deadline. A timeout of 0 still gets one send attempt.
    int left = -1;
    if (timeout_ms >= 0) {
      long long l = end - now_ms();
      if (l <= 0) return 0;
      left = static_cast<int>(l);
    }
    struct pollfd p = {fd, POLLOUT, 0};
    if (poll(&p, 1, left) < 0 && errno != EINTR) return errno;
  }
}

void jobd_out_drain_children(int timeout_ms) {
  long long end = now_ms() + timeout_ms;
  for (size_t fd = 0; fd < queues.size(); fd++) {
    if (queues[fd].owner != JOBD_OUT_CHILD || queues[fd].queued() == 0) continue;
    long long left = end - now_ms();
    if (left <= 0) return;
    // The result is ignored: a failed send has emptied that queue, and the other children still
    // get the time that is left.
    jobd_out_drain_fd(static_cast<int>(fd), static_cast<int>(left));
  }
}

bool jobd_out_pending(int fd) {
  const out_queue *q = queue_of(fd);
  return q != nullptr && q->queued() > 0;
}

void jobd_out_forget(int fd) {
  out_queue *q = queue_of(fd);
  if (q != nullptr) clear(*q);
}

void jobd_out_forget_tasks() {
  for (out_queue &q : queues)
    if (q.owner == JOBD_OUT_TASK) clear(q);
}

void jobd_out_watch(void (*add)(int fd)) {
  for (size_t fd = 0; fd < queues.size(); fd++)
    if (queues[fd].queued() > 0) add(static_cast<int>(fd));
}

bool jobd_out_full() { return total_queued > JOBD_OUT_HIGH_WATER; }
