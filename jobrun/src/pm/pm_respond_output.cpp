// The tasks' output: one buffer per task and stream, written to jobrun's
// own standard output or standard error line by line (unordered), in
// blocks task by task (ordered) or for one chosen task only; with
// MP_LABELIO every line starts with the task number.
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

int label_len() { return io_count > 10000 ? 6 : 5; }

iobuf &entry(int stream, int t) { return bufs[stream][t]; }

void ensure(iobuf &b) {
  if (b.buf != nullptr) return;
  b.buf = static_cast<char *>(PM_MALLOC(PM_IOBUF_SIZE));
  b.buf[0] = '\0';
  b.pos = 0;
}

void put(iobuf &b, char c) {
  b.buf[b.pos++] = c;
  b.buf[b.pos] = '\0';
}

void put_label(iobuf &b, int t) {
  char label[16];
  int n = snprintf(label, sizeof label, io_count > 10000 ? "%5d:" : "%4d:", t);
  // A task number wider than the label field still fits: never past the end.
  if (n < 0 || b.pos + n > HOLD_MAX) return;
  memcpy(b.buf + b.pos, label, static_cast<size_t>(n));
  b.pos += n;
  b.buf[b.pos] = '\0';
}

void write_buffer(int stream, iobuf &b) {
  if (b.buf == nullptr || b.pos == 0) return;
  pm_write_out(pm_io_fd[stream], b.buf, b.pos);
  b.pos = 0;
  b.buf[0] = '\0';
}

// Ordered mode: every task's buffer in task order, each partial line ended
// with a newline; every flag set.
void write_all_ordered(int stream) {
  for (int t = 0; t < io_count; ++t) {
    iobuf &b = entry(stream, t);
    if (b.buf != nullptr && b.pos > 0 && b.buf[b.pos - 1] != '\n') put(b, '\n');
    write_buffer(stream, b);
    b.heard_nl = 1;
  }
}

// Room a byte needs: the byte, a due label, and in ordered mode the newline
// that a later block write may add.
int room_needed(const iobuf &b, bool ordered) {
  return 1 + (mp_labelio && b.heard_nl ? label_len() : 0) + (ordered ? 1 : 0);
}

void byte_unordered(int stream, int t, char c) {
  iobuf &b = entry(stream, t);
  // A due label that would not fit: write the partial line first.
  if (b.pos + room_needed(b, false) > HOLD_MAX) write_buffer(stream, b);
  if (mp_labelio && b.heard_nl) put_label(b, t);
  b.heard_nl = 0;
  put(b, c);
  if (c == '\n') {
    write_buffer(stream, b);
    b.heard_nl = 1;
  } else if (b.pos > HOLD_MAX - 1) {
    write_buffer(stream, b);  // a partial line; the rest follows unlabelled
  }
}

void byte_ordered(int stream, int t, char c) {
  iobuf &b = entry(stream, t);
  if (b.pos + room_needed(b, true) > HOLD_MAX) write_all_ordered(stream);
  if (mp_labelio && b.heard_nl) put_label(b, t);
  b.heard_nl = 0;
  put(b, c);
  if (c == '\n') b.heard_nl = 1;
  if (b.pos > HOLD_MAX - 2) write_all_ordered(stream);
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
}

void pm_io_set_heard_nl(void) {
  for (int s = 1; s <= 2; ++s)
    if (bufs[s] != nullptr)
      for (int t = 0; t < io_count; ++t) bufs[s][t].heard_nl = 1;
}

int pm_buffer_io(int stream, int count, int mode[], const char *bytes, int len, int task) {
  int m = mode[stream];
  if (m < 0 && m != PM_STDOUT_ORDERED && m != PM_STDOUT_UNORDERED) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 602, m);
    return 1;
  }
  if (m >= 0 && task != m) return 0;
  if (len <= 0) return 0;
  if (stream < 1 || stream > 2 || bufs[stream] == nullptr || task < 0 || task >= count || task >= io_count)
    return 0;
  iobuf &b = entry(stream, task);
  ensure(b);
  for (int i = 0; i < len; ++i) {
    if (b.pos > HOLD_MAX - 1) {  // cannot happen: every byte keeps room
      _sayMessage_noX(MSG_ATTENTION, jobrun_cat, 173, task);
      return 1;
    }
    if (m == PM_STDOUT_ORDERED)
      byte_ordered(stream, task, bytes[i]);
    else
      byte_unordered(stream, task, bytes[i]);
  }
  return 0;
}

void pm_flush_iobuf(int task, int stream) {
  if (stream < 1 || stream > 2 || bufs[stream] == nullptr || task < 0 || task >= io_count) return;
  write_buffer(stream, entry(stream, task));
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
