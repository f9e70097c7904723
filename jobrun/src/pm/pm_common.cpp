// Framed messages: writer, reader with its plain-text fallback, and the
// library routines around them.
#include "pm_common.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Carries typed messages over descriptors as a header in host byte order followed by its payload.
// A caller takes a whole frame with pm_SSM_read, or takes the header with pm_SSM_read_header and
// then consumes exactly that many bytes with pm_SSM_read_data or pm_SSM_move, because the next
// header starts right behind them. The reading side returns 0 when done, -1 at end of input, 1 on
// a failed transfer and 2 for a refused length or no memory. Payloads handed out come from malloc
// and are the caller's to free.
CatalogHandle *jobrun_cat = nullptr;
// Held by pm_SSM_read for a whole frame, so that two threads cannot each take part of one. The
// header, data and move routines do not take it.
pm_lock_t pm_SSM_read_lock = 0;

// A payload larger than this is refused like one that cannot be allocated:
// no message of the system comes near it, and a garbage length must not
// make the reader allocate gigabytes.
static constexpr int PM_SSM_MAX_PAYLOAD = 256 * 1024 * 1024;

static char working_buffer[8192];
static unsigned char bufhdr[SSM_HEADER_SIZE];

// len is the payload alone; the stored length also counts the header. Type, source and destination
// are cut to 16 bits. The last two bytes are zeroed, which also keeps a packed header from passing
// as printable text in read_frame_locked.
void pm_SSM_pack_header(unsigned char out[SSM_HEADER_SIZE], int len, int type, int srce, int dest) {
  int32_t length = len + SSM_HEADER_SIZE;
  int16_t t = static_cast<int16_t>(type), s = static_cast<int16_t>(srce), d = static_cast<int16_t>(dest);
  memcpy(out, &length, 4);
  memcpy(out + 4, &t, 2);
  memcpy(out + 6, &s, 2);
  memcpy(out + 8, &d, 2);
  out[10] = 0;
  out[11] = 0;
}

// Gives the stored length unchecked and with the header included, so callers compare it with
// SSM_HEADER_SIZE before subtracting.
void pm_SSM_unpack_header(const unsigned char in[SSM_HEADER_SIZE], int *length, int *type, int *srce,
                          int *dest) {
  int32_t l;
  int16_t t, s, d;
  memcpy(&l, in, 4);
  memcpy(&t, in + 4, 2);
  memcpy(&s, in + 6, 2);
  memcpy(&d, in + 8, 2);
  *length = l;
  *type = t;
  *srce = s;
  *dest = d;
}

int pm_write_all(int fd, const void *buf, int n) {
  const char *p = static_cast<const char *>(buf);
  while (n > 0) {
    ssize_t w = write(fd, p, static_cast<size_t>(n));
    if (w < 0) {
      if (errno == EINTR) continue;
      // A failure must never come back as 0, which means that everything was written.
      return errno ? errno : EIO;
    }
    if (w == 0) return EIO;
    // After a partial write only the rest is sent: with n at 10 and 4 bytes taken, p moves on by 4
    // and 6 remain.
    p += w;
    n -= static_cast<int>(w);
  }
  return 0;
}

int pm_SSM_write(int fd, const void *data, int len, int type, int srce, int dest) {
  // The upper limit also keeps total within the int that pm_write_all takes.
  if (len < 0 || len > PM_SSM_MAX_PAYLOAD) return 2;
  size_t total = static_cast<size_t>(len) + SSM_HEADER_SIZE;
  unsigned char *msg = static_cast<unsigned char *>(malloc(total));
  if (msg == nullptr) return 2;
  pm_SSM_pack_header(msg, len, type, srce, dest);
  if (len > 0) memcpy(msg + SSM_HEADER_SIZE, data, static_cast<size_t>(len));
  // One write call normally carries the whole frame; a partial or
  // interrupted write is completed so that no half frame is left behind.
  int rc = pm_write_all(fd, msg, static_cast<int>(total));
  free(msg);
  return rc;
}

// The sign of n selects the mode: above 0 it reads until exactly n bytes are in, below 0 it makes
// one successful read of at most -n bytes. End of input inside an exact read gives -1, with *got
// telling how many bytes came before it.
int pm_recvSSM_buf(int fd, void *buf, int n, int *got) {
  if (n == 0) return 0;
  char *p = static_cast<char *>(buf);
  if (n < 0) {
    ssize_t r;
    do {
      r = read(fd, p, static_cast<size_t>(-n));
    } while (r < 0 && errno == EINTR);
    if (r < 0) return 1;
    *got = static_cast<int>(r);
    return r == 0 ? -1 : 0;
  }
  *got = 0;
  while (*got < n) {
    ssize_t r = read(fd, p + *got, static_cast<size_t>(n - *got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (r == 0) return -1;
    *got += static_cast<int>(r);
  }
  return 0;
}

static bool all_printable(const unsigned char *b, int n) {
  for (int i = 0; i < n; i++)
    if (!isprint(b[i])) return false;
  return true;
}

// Plain text where a frame was expected (a program writing to jobd's or
// jobrun's descriptor directly) becomes standard-error output of task 0.
static int read_plain_text(int fd, const unsigned char *first, char **data, int *len, int *type, int *srce,
                           int *dest) {
  char *text = static_cast<char *>(malloc(256));
  if (text == nullptr) return 2;
  memcpy(text, first, SSM_HEADER_SIZE);
  // A single read, so text beyond 256 bytes stays in the descriptor for the next call. If it
  // fails, the bytes already taken as a header are still delivered. The text gets no closing NUL;
  // *len is its only bound.
  ssize_t n = read(fd, text + SSM_HEADER_SIZE, 256 - SSM_HEADER_SIZE);
  if (n < 0) n = 0;
  *data = text;
  *len = SSM_HEADER_SIZE + static_cast<int>(n);
  *type = SSM_STDERR;
  *srce = 0;
  *dest = SSM_HOME_NODE;
  return 0;
}

static int read_frame_locked(int fd, char **data, int *len, int *type, int *srce, int *dest) {
  unsigned char hdr[SSM_HEADER_SIZE];
  int got = 0;
  int rc = pm_recvSSM_buf(fd, hdr, SSM_HEADER_SIZE, &got);
  if (rc != 0) return rc;
  // The header bytes are already consumed here, so they are passed on as the start of the text.
  // With MP_CHILD set they are always decoded as a header.
  if (all_printable(hdr, SSM_HEADER_SIZE) && getenv("MP_CHILD") == nullptr)
    return read_plain_text(fd, hdr, data, len, type, srce, dest);

  int length;
  pm_SSM_unpack_header(hdr, &length, type, srce, dest);
  // The length is checked before the header is taken off it: a garbage
  // length near INT32_MIN must not overflow.
  if (length < SSM_HEADER_SIZE) return 2;
  int payload = length - SSM_HEADER_SIZE;
  if (payload > PM_SSM_MAX_PAYLOAD) return 2;
  *len = payload;
  if (payload == 0) {
    *data = nullptr;
    return 0;
  }
  *data = static_cast<char *>(malloc(static_cast<size_t>(payload)));
  if (*data == nullptr) return 2;
  return pm_recvSSM_buf(fd, *data, payload, &got);
}

int pm_SSM_read(int fd, char **data, int *len, int *type, int *srce, int *dest) {
  *len = SSM_HEADER_SIZE;
  pm_spin_lock(&pm_SSM_read_lock, 5);
  int rc = read_frame_locked(fd, data, len, type, srce, dest);
  pm_spin_unlock(&pm_SSM_read_lock);
  return rc;
}

// Has no plain-text fallback: whatever bytes arrive are decoded as a header.
int pm_SSM_read_header(int fd, int *len, int *type, int *srce, int *dest) {
  *len = SSM_HEADER_SIZE;
  int got = 0;
  int rc = pm_recvSSM_buf(fd, bufhdr, SSM_HEADER_SIZE, &got);
  if (rc != 0) return rc;
  int length;
  pm_SSM_unpack_header(bufhdr, &length, type, srce, dest);
  // A length below the header's size is passed on as a negative payload
  // length (refused by pm_SSM_read_data), without overflowing.
  *len = length < SSM_HEADER_SIZE ? -1 : length - SSM_HEADER_SIZE;
  return 0;
}

// A zero length returns 0 without setting *data.
int pm_SSM_read_data(int fd, char **data, int len) {
  if (len == 0) return 0;
  if (len < 0 || len > PM_SSM_MAX_PAYLOAD) return 2;
  *data = static_cast<char *>(malloc(static_cast<size_t>(len)));
  if (*data == nullptr) return 2;
  int got = 0;
  return pm_recvSSM_buf(fd, *data, len, &got);
}

// Announces len payload bytes without sending them; the caller must follow with exactly that many,
// for example through pm_SSM_move.
int pm_SSM_write_header(int fd, int len, int type, int srce, int dest) {
  unsigned char hdr[SSM_HEADER_SIZE];
  pm_SSM_pack_header(hdr, len, type, srce, dest);
  return pm_write_all(fd, hdr, SSM_HEADER_SIZE) == 0 ? 0 : 1;
}

int move_bytes(int out_fd, int len, int in_fd, char *buf) {
  int got = 0;
  int rc = pm_recvSSM_buf(in_fd, buf, len, &got);
  // Nothing is written unless the whole piece was read.
  if (rc != 0) return rc;
  return pm_write_all(out_fd, buf, len) == 0 ? 0 : 1;
}

// With keep set, the payload passes through one allocated buffer that is left to the caller in
// *copy. If that allocation fails, the data is still moved, piece by piece, and *copy stays null.
int pm_SSM_move(int out_fd, int in_fd, int len, int keep, char **copy) {
  if (keep) {
    *copy = len > 0 ? static_cast<char *>(malloc(static_cast<size_t>(len))) : nullptr;
    if (*copy != nullptr) return move_bytes(out_fd, len, in_fd, *copy);
    if (len <= 0) return 2;
  }
  int rc = 0;
  while (len > 0) {
    // A len of 20000 goes through the 8192-byte buffer as 8192, 8192 and 3616.
    int piece = len < static_cast<int>(sizeof working_buffer) ? len : static_cast<int>(sizeof working_buffer);
    rc = move_bytes(out_fd, piece, in_fd, working_buffer);
    if (rc != 0) break;
    len -= piece;
  }
  return rc;
}

// Copies the payload, so the caller may reuse or free its own buffer afterwards; data is null when
// len is 0 or less.
SSM_saved *pm_SSM_save(const void *data, int len, int type, int srce, int dest) {
  SSM_saved *s = static_cast<SSM_saved *>(PM_MALLOC(sizeof(SSM_saved)));
  s->data = nullptr;
  if (len > 0) {
    s->data = static_cast<char *>(PM_MALLOC(static_cast<size_t>(len)));
    memcpy(s->data, data, static_cast<size_t>(len));
  }
  s->len = len;
  s->type = type;
  s->srce = srce;
  s->dest = dest;
  return s;
}

int saySSMMessage(int srce, int level, const char *text) {
  const char *format = "%s";
  // Levels 0 and 1 are dropped unless mp_infolevel is at least 2 and 1; levels 2 and 3 are always
  // sent, and other levels go out without a prefix.
  switch (level) {
    case 0:
      if (mp_infolevel < 2) return 0;
      format = "INFO: %s";
      break;
    case 1:
      if (mp_infolevel < 1) return 0;
      format = "WARNING: %s";
      break;
    case 2:
      format = "ERROR: %s";
      break;
    case 3:
      format = "SEVERE: %s";
      break;
  }
  // The first call only measures: "INFO: hi" gives 8, so 9 bytes are allocated and the frame
  // carries the NUL too.
  int n = snprintf(nullptr, 0, format, text);
  char *msg = static_cast<char *>(PM_MALLOC(static_cast<size_t>(n) + 1));
  snprintf(msg, static_cast<size_t>(n) + 1, format, text);
  // The frame goes to descriptor 1, and its type marks the text as standard-error output of srce.
  int rc = pm_SSM_write(1, msg, n + 1, SSM_STDERR, srce, SSM_HOME_NODE);
  free(msg);
  return rc;
}
