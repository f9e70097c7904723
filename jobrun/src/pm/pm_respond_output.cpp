// The tasks' output: one buffer per task and stream, written to jobrun's
// own standard output or standard error line by line (unordered), in
// blocks task by task (ordered) or for one chosen task only; with
// MP_LABELIO every line starts with the task number.
//
// Pieces are scanned for newlines with memchr and copied in runs.  What is
// due for writing goes into one output block, in order: outside the run
// loop the block is written at the end of every piece, inside it (held) at
// the end of every pass, so that the whole lines of many pieces and tasks
// leave in one write call.  A line is never split over two write calls
// unless it is longer than the block.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pm_common.h"
#include "pm_common_options.h"
#include "pm_respond.h"

int pm_io_fd[3] = {0, 1, 2};

namespace {

// A buffer holds at most PM_IOBUF_SIZE - 1 bytes and a NUL after them.
constexpr int HOLD_MAX = PM_IOBUF_SIZE - 1;

struct iobuf {
  char *buf;  // allocated on first use
  int pos;
  int heard_nl;
};

iobuf *bufs[3];  // [1] standard output, [2] standard error, per task
int io_count = 0;

// ---- the output block -----------------------------------------------------------
constexpr int BLOCK_SIZE = 64 * 1024;
char block[BLOCK_SIZE];
int block_len = 0;
int block_fd = -1;
bool holding = false;

void block_write() {
  if (block_len > 0) pm_write_out(block_fd, block, block_len);
  block_len = 0;
}

// Makes room for n bytes for descriptor fd: the block is written when it
// holds bytes for the other descriptor or when n would not fit.
void block_room(int fd, int n) {
  if (block_len > 0 && (fd != block_fd || n > BLOCK_SIZE - block_len)) block_write();
  block_fd = fd;
}

// Appends n bytes for fd (room already made for them when they fit).
void block_add(int fd, const char *p, int n) {
  if (n <= 0) return;
  block_room(fd, n);
  if (n > BLOCK_SIZE) {
    pm_write_out(fd, p, n);
    return;
  }
  memcpy(block + block_len, p, static_cast<size_t>(n));
  block_len += n;
}

// ---- labels and buffers ---------------------------------------------------------
int label_len() { return io_count > 10000 ? 6 : 5; }

// The label of task t (its length; 0 when it cannot be formatted).
int format_label(char out[16], int t) {
  int n = snprintf(out, 16, io_count > 10000 ? "%5d:" : "%4d:", t);
  return n > 0 && n < 16 ? n : 0;
}

iobuf &entry(int stream, int t) { return bufs[stream][t]; }

void ensure(iobuf &b) {
  if (b.buf != nullptr) return;
  b.buf = static_cast<char *>(PM_MALLOC(PM_IOBUF_SIZE));
  b.buf[0] = '\0';
  b.pos = 0;
}

void append(iobuf &b, const char *p, int n) {
  memcpy(b.buf + b.pos, p, static_cast<size_t>(n));
  b.pos += n;
  b.buf[b.pos] = '\0';
}

void put_label(iobuf &b, int t) {
  char label[16];
  int n = format_label(label, t);
  // A task number wider than the label field still fits: never past the end.
  if (n == 0 || b.pos + n > HOLD_MAX) return;
  append(b, label, n);
}

void write_buffer(int stream, iobuf &b) {
  if (b.buf == nullptr || b.pos == 0) return;
  block_add(pm_io_fd[stream], b.buf, b.pos);
  b.pos = 0;
  b.buf[0] = '\0';
}

// Ordered mode: every task's buffer in task order, each partial line ended
// with a newline; every flag set.
void write_all_ordered(int stream) {
  for (int t = 0; t < io_count; ++t) {
    iobuf &b = entry(stream, t);
    if (b.buf != nullptr && b.pos > 0 && b.buf[b.pos - 1] != '\n') append(b, "\n", 1);
    write_buffer(stream, b);
    b.heard_nl = 1;
  }
}

// A line that ends in the piece: the buffered start of the line, a due
// label and the bytes up to and including the newline, in one run of the
// output block.  The flag is set for the next line.
void line_unordered(int stream, int t, iobuf &b, const char *p, int n) {
  char label[16];
  int ln = mp_labelio && b.heard_nl ? format_label(label, t) : 0;
  int fd = pm_io_fd[stream];
  block_room(fd, b.pos + ln + n);
  if (b.pos > 0) block_add(fd, b.buf, b.pos);
  block_add(fd, label, ln);
  block_add(fd, p, n);
  b.pos = 0;
  b.buf[0] = '\0';
  b.heard_nl = 1;
}

// The bytes after the piece's last newline: kept in the buffer; a buffer
// that fills is written as a partial line, the rest follows unlabelled.
void tail_unordered(int stream, int t, iobuf &b, const char *p, int n) {
  while (n > 0) {
    // A due label that would not fit: write the partial line first.
    if (mp_labelio && b.heard_nl) {
      if (b.pos + 1 + label_len() > HOLD_MAX) write_buffer(stream, b);
      put_label(b, t);
    }
    b.heard_nl = 0;
    int k = HOLD_MAX - b.pos < n ? HOLD_MAX - b.pos : n;
    append(b, p, k);
    p += k;
    n -= k;
    if (b.pos >= HOLD_MAX) write_buffer(stream, b);
  }
}

int piece_unordered(int stream, int t, const char *p, int len) {
  iobuf &b = entry(stream, t);
  const char *end = p + len;
  while (p < end) {
    const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
    if (nl == nullptr) break;
    line_unordered(stream, t, b, p, static_cast<int>(nl + 1 - p));
    p = nl + 1;
  }
  tail_unordered(stream, t, b, p, static_cast<int>(end - p));
  return 0;
}

// Ordered mode keeps room for the newline a block write may add: the
// buffer never holds more than HOLD_MAX - 1 bytes after a run.
int piece_ordered(int stream, int t, const char *p, int len) {
  const char *end = p + len;
  while (p < end) {
    iobuf &b = entry(stream, t);
    if (mp_labelio && b.heard_nl) {
      if (b.pos + 2 + label_len() > HOLD_MAX) write_all_ordered(stream);
      put_label(b, t);
    }
    b.heard_nl = 0;
    int room = HOLD_MAX - 1 - b.pos;
    int k = static_cast<int>(end - p) < room ? static_cast<int>(end - p) : room;
    // Labelled: a run ends at its first newline, the next line needs a label.
    if (mp_labelio) {
      const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(k)));
      if (nl != nullptr) k = static_cast<int>(nl + 1 - p);
    }
    append(b, p, k);
    p += k;
    if (b.buf[b.pos - 1] == '\n') b.heard_nl = 1;
    if (b.pos > HOLD_MAX - 2) write_all_ordered(stream);
  }
  return 0;
}

}  // namespace

int pm_write_out(int fd, const char *p, int n) {
  while (n > 0) {
    ssize_t w = write(fd, p, static_cast<size_t>(n));
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        struct pollfd pfd = {fd, POLLOUT, 0};
        poll(&pfd, 1, -1);
        continue;
      }
      return errno;
    }
    p += w;
    n -= static_cast<int>(w);
  }
  return 0;
}

void pm_io_hold(int on) {
  holding = on != 0;
  if (!holding) block_write();
}

void pm_io_write_held(void) { block_write(); }

void pm_io_begin(int count) {
  pm_io_end();
  io_count = count > 0 ? count : 0;
  for (int s = 1; s <= 2; ++s) {
    bufs[s] = static_cast<iobuf *>(PM_CALLOC(io_count > 0 ? io_count : 1, sizeof(iobuf)));
    for (int t = 0; t < io_count; ++t) bufs[s][t].heard_nl = 1;
  }
  io_mode[0] = mp_stdinmode;
  io_mode[1] = mp_stdoutmode;
  io_mode[2] = PM_STDOUT_UNORDERED;
}

void pm_io_end(void) {
  for (int s = 1; s <= 2; ++s) {
    if (bufs[s] == nullptr) continue;
    for (int t = 0; t < io_count; ++t) {
      write_buffer(s, bufs[s][t]);
      free(bufs[s][t].buf);
    }
    free(bufs[s]);
    bufs[s] = nullptr;
  }
  io_count = 0;
  block_write();
}

void pm_io_set_heard_nl(void) {
  for (int s = 1; s <= 2; ++s)
    if (bufs[s] != nullptr)
      for (int t = 0; t < io_count; ++t) bufs[s][t].heard_nl = 1;
}

int pm_buffer_io(int stream, int count, int mode[], const char *bytes, int len, int task) {
  int m = mode[stream];
  if (m < 0 && m != PM_STDOUT_ORDERED && m != PM_STDOUT_UNORDERED) {
    block_write();
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 602, m);
    return 1;
  }
  if (m >= 0 && task != m) return 0;
  if (len <= 0) return 0;
  if (stream < 1 || stream > 2 || bufs[stream] == nullptr || task < 0 || task >= count || task >= io_count)
    return 0;
  iobuf &b = entry(stream, task);
  ensure(b);
  if (b.pos > HOLD_MAX - 1) {  // cannot happen: every run keeps room
    block_write();
    _sayMessage_noX(MSG_ATTENTION, jobrun_cat, 173, task);
    return 1;
  }
  int rc = m == PM_STDOUT_ORDERED ? piece_ordered(stream, task, bytes, len)
                                  : piece_unordered(stream, task, bytes, len);
  if (!holding) block_write();
  return rc;
}

void pm_flush_iobuf(int task, int stream) {
  if (stream < 1 || stream > 2 || bufs[stream] == nullptr || task < 0 || task >= io_count) return;
  write_buffer(stream, entry(stream, task));
  if (!holding) block_write();
}

void pm_flush_all(int stream) {
  for (int t = 0; t < io_count; ++t) pm_flush_iobuf(t, stream);
}

void pm_io_single(int t) {
  if (io_mode[1] == t) return;
  pm_flush_all(PM_STREAM_STDOUT);
  io_mode[1] = t;
}

void pm_io_ordered(void) {
  if (io_mode[1] == PM_STDOUT_ORDERED) return;
  pm_flush_all(PM_STREAM_STDOUT);
  io_mode[1] = PM_STDOUT_ORDERED;
}

void pm_io_unordered(void) {
  if (io_mode[1] == PM_STDOUT_UNORDERED) return;
  pm_flush_all(PM_STREAM_STDOUT);
  io_mode[1] = PM_STDOUT_UNORDERED;
}

void pm_io_query_answer(int k, char out[23]) {
  memset(out, 0, 23);
  // A stream other than 0, 1 and 2 has no mode: answered with the unset value.
  int mode = k >= 0 && k <= 2 ? io_mode[k] : PM_UNSET;
  snprintf(out, 23, "%d\n%d", SSM_IO_QUERY_ANSWER, mode);
}
