// The launcher's run loop for one job step: waits with poll on standard
// input and every active first-level daemon connection, forwards standard
// input to the tasks, reads one framed message per ready connection and
// acts on it (output, exit codes, the library's requests, heartbeats,
// acknowledgements, messages for other tasks), and ends the step.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "pm_common.h"
#include "pm_common_options.h"
#include "pm_jobrun.h"
#include "pm_respond.h"
#include "pm_respond_netinfo.h"
#include "pm_manager_revive.h"

int io_mode[3] = {PM_STDIN_ALL, PM_STDOUT_UNORDERED, PM_STDOUT_UNORDERED};
int activeStdin = 0;
int stdin_reads = 0;
int step_errcode = 0;
volatile sig_atomic_t shutdown_sent = 0;
int mp_stopall_flag = 0;
// Owned by the signal policy; these defaults stand until it defines them.
__attribute__((weak)) volatile sig_atomic_t signal_sent = -1;
__attribute__((weak)) volatile sig_atomic_t mp_waiting_for_stop = 0;
int pm_respond_wake_fd = -1;
int (*pm_respond_wake)(void) = nullptr;

namespace {

constexpr int STDIN_READ = SSM_STDIN_MAX;
constexpr int PM_FRAME_PENDING = 3;  // read_frame: the frame has not wholly arrived
constexpr int kMaxPayload = 256 * 1024 * 1024;  // the largest payload pm_SSM_read takes

bool step_open = false;  // the step's tables exist (cleanup not yet done)
bool step_failed = false; // an error was reported and the step went on
bool step_ended = false; // a handler ended the step with result 0
int stdin_pace = 0;
int stdin_limit = 0;     // 0: no limit
int confirm_exit = 0;
char *stdin_buf = nullptr;

// The message just read; its payload is on the heap when msg_owned, else
// in the connection's look-ahead copy (valid until the next read from it).
char *msg = nullptr;
bool msg_owned = false;
int msg_len = 0, msg_type = 0, msg_src = 0, msg_dest = 0;

void drop_msg() {
  if (msg_owned) free(msg);
  msg = nullptr;
  msg_owned = false;
  msg_len = 0;
}

bool in_range(int i, int n) { return i >= 0 && i < n; }

const char *host_of_daemon(int e) {
  int t = master_info[e].taskid;
  return in_range(t, mp_procs) ? nodes[t].name : "";
}

// The payload as a NUL-terminated heap text.
char *payload_text() {
  char *t = static_cast<char *>(PM_MALLOC(static_cast<size_t>(msg_len > 0 ? msg_len : 0) + 1));
  if (msg_len > 0) memcpy(t, msg, static_cast<size_t>(msg_len));
  t[msg_len > 0 ? msg_len : 0] = '\0';
  return t;
}

// Up to max decimal numbers of the payload; returns how many were read.
int payload_numbers(long out[], int max) {
  char *t = payload_text();
  char *p = t, *end = nullptr;
  int n = 0;
  while (n < max) {
    errno = 0;
    long v = strtol(p, &end, 10);
    if (end == p || errno != 0 || v > INT_MAX || v < INT_MIN) break;
    out[n++] = v;
    p = end;
  }
  free(t);
  return n;
}

int fd_of_task(int t) {
  int e = pm_branch_of_task(t);
  return e >= 0 && active[e] ? master_info[e].fd : -1;
}

int env_int(const char *name) {
  const char *v = getenv(name);
  return v != nullptr ? atoi(v) : 0;
}

// "TYPE 'END' TO ..." until the user types END (or input ends).
void confirm_prompt(const char *what) {
  char in[1025];
  for (;;) {
    fprintf(stdout, "\n\nTYPE 'END' TO %s\n", what);
    fflush(stdout);
    ssize_t n = read(0, in, 1024);
    if (n <= 0) return;
    in[n] = '\0';
    if (strncasecmp(in, "END", 3) == 0) return;
    if (n > 6) in[6] = '\0';
    fprintf(stdout, "You entered %s", in);
  }
}

void confirm_exit_report(int task, int kept) {
  fprintf(stdout, "\n\ntask %d exited with code %d\n", task, kept);
  fprintf(stdout, "exit request status:");
  for (int t = 0; t < mp_procs; ++t) {
    if (t % 80 == 0) fprintf(stdout, "\n%4d:", t);
    fprintf(stdout, "%1d", exit_r.flags[t] ? 1 : 0);
  }
  confirm_prompt("TERMINATE");
}

// ---- reading the daemon connections ---------------------------------------------------
// Frames are taken from a look-ahead copy of a connection's received bytes
// (recv with MSG_PEEK); the bytes of the frames handled are taken off the
// connection in one read as soon as no complete frame is left in the copy.
// So, whenever the loop polls, a connection either holds exactly its
// unhandled bytes or has a complete frame in its copy (then the poll does
// not wait), and a reader after the loop finds every frame not handled.
// A frame that is not complete in the copy, or that looks unusual (plain
// text, a bad length), is read from the connection by pm_SSM_read.
struct lookahead {
  char *buf;
  int len;      // bytes copied, from the connection's first unread byte
  int done;     // of them, the bytes of frames already handled
  bool off;     // not a socket: frames are read one by one
  bool broken;  // taking handled bytes off failed
  int tcp;      // 0 unknown, 1 a TCP connection, -1 another kind
  int lowat;    // the receive low-water mark set for a frame that is not all there (0: none)
};

lookahead *ahead = nullptr;
int ahead_count = 0;
int ahead_cap = 0;

void ahead_begin() {
  ahead_count = num_masters > 0 ? num_masters : 0;
  ahead = static_cast<lookahead *>(PM_CALLOC(ahead_count > 0 ? ahead_count : 1, sizeof(lookahead)));
  // Up to 64 KiB per connection, less when there are many (at least 16 KiB:
  // a standard-error frame fits).
  int per = ahead_count > 0 ? (512 * 1024) / ahead_count : 65536;
  ahead_cap = per > 65536 ? 65536 : per < 16384 ? 16384 : per;
}

// A complete, ordinary frame at the copy's first unhandled byte: its
// length with the header, else 0.
int ahead_frame(const lookahead &a) {
  int have = a.len - a.done;
  if (a.buf == nullptr || have < SSM_HEADER_SIZE) return 0;
  const unsigned char *h = reinterpret_cast<const unsigned char *>(a.buf + a.done);
  bool printable = true;
  for (int i = 0; i < SSM_HEADER_SIZE && printable; ++i) printable = isprint(h[i]) != 0;
  if (printable) return 0;
  int length, type, srce, dest;
  pm_SSM_unpack_header(h, &length, &type, &srce, &dest);
  return length >= SSM_HEADER_SIZE && length <= have ? length : 0;
}

bool ahead_ready(int e) { return in_range(e, ahead_count) && ahead_frame(ahead[e]) > 0; }

// Takes the handled bytes off the connection; the copy is emptied.
int ahead_drop(int e, int fd) {
  lookahead &a = ahead[e];
  int n = a.done;
  a.len = 0;
  a.done = 0;
  while (n > 0) {
    ssize_t r = read(fd, a.buf, static_cast<size_t>(n));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      a.broken = true;
      return 1;
    }
    n -= static_cast<int>(r);
  }
  return 0;
}

// Copies what the connection holds (never waits).
void ahead_fill(int e, int fd) {
  lookahead &a = ahead[e];
  if (a.buf == nullptr) a.buf = static_cast<char *>(PM_MALLOC(static_cast<size_t>(ahead_cap)));
  ssize_t r;
  do {
    r = recv(fd, a.buf, static_cast<size_t>(ahead_cap), MSG_PEEK | MSG_DONTWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0 && errno == ENOTSOCK) a.off = true;
  a.len = r > 0 ? static_cast<int>(r) : 0;
}

// ---- frames that have not wholly arrived ----
// A daemon may stop in the middle of a frame.  Its connection is then not
// read to the end of the frame here, which would wait with signals and the
// heartbeat watch unserved: its receive low-water mark is raised to the
// frame's length, so that the loop's poll wakes for it only once the frame
// is all there (or the connection ends), and the loop goes on meanwhile.

void set_lowat(int fd, int value) {
  setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value);
}

void clear_lowat(lookahead &a, int fd) {
  if (a.lowat == 0) return;
  set_lowat(fd, 1);
  a.lowat = 0;
}

bool is_tcp(lookahead &a, int fd) {
  if (a.tcp == 0) {
    int proto = 0;
    socklen_t n = sizeof proto;
    a.tcp = getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &proto, &n) == 0 && proto == IPPROTO_TCP ? 1 : -1;
  }
  return a.tcp == 1;
}

// The bytes the frame at the connection's first unread byte needs, when it
// has not wholly arrived and is worth waiting for; 0 when it is to be read
// now (complete, unusual, or the connection has ended).
int frame_missing(lookahead &a, int fd) {
  int avail = 0;
  if (a.off || !is_tcp(a, fd) || a.len <= 0 || ioctl(fd, FIONREAD, &avail) != 0 || avail <= 0) return 0;
  int need = SSM_HEADER_SIZE;
  if (a.len >= SSM_HEADER_SIZE) {
    const unsigned char *h = reinterpret_cast<const unsigned char *>(a.buf);
    bool printable = true;
    for (int i = 0; i < SSM_HEADER_SIZE && printable; ++i) printable = isprint(h[i]) != 0;
    int length, type, srce, dest;
    pm_SSM_unpack_header(h, &length, &type, &srce, &dest);
    if (printable || length < SSM_HEADER_SIZE || length - SSM_HEADER_SIZE > kMaxPayload) return 0;
    need = length;
  }
  if (avail >= need) return 0;
  // Woken with the mark already set and the frame still short: the
  // connection has ended (the read then reports it).
  if (a.lowat == need) return 0;
  return need;
}

// Raises the mark to need; false when the system keeps it lower (a frame
// larger than the receive buffer allows is then read as before).
bool wait_for_frame(lookahead &a, int fd, int need) {
  set_lowat(fd, need);
  int got = 0;
  socklen_t n = sizeof got;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &got, &n) != 0 || got < need) {
    a.lowat = need;
    clear_lowat(a, fd);
    return false;
  }
  a.lowat = need;
  return true;
}

// Reads the next frame of connection e into msg; results of pm_SSM_read,
// or PM_FRAME_PENDING when the frame has not wholly arrived and whole is
// false (the caller goes back to its poll).
int read_frame(int e, bool whole = false) {
  drop_msg();
  int fd = master_info[e].fd;
  if (!in_range(e, ahead_count)) return pm_SSM_read(fd, &msg, &msg_len, &msg_type, &msg_src, &msg_dest);
  lookahead &a = ahead[e];
  if (a.broken) return 1;
  pm_spin_lock(&pm_SSM_read_lock, 5);
  if (ahead_frame(a) == 0 && !a.off) {
    if (ahead_drop(e, fd) == 0) ahead_fill(e, fd);
  }
  int length = ahead_frame(a);
  if (length == 0 && !whole) {
    int need = frame_missing(a, fd);
    if (need > 0 && wait_for_frame(a, fd, need)) {
      a.len = 0;
      pm_spin_unlock(&pm_SSM_read_lock);
      return PM_FRAME_PENDING;
    }
  }
  clear_lowat(a, fd);
  if (length == 0) {
    a.len = 0;
    pm_spin_unlock(&pm_SSM_read_lock);
    if (a.broken) return 1;
    int rc = pm_SSM_read(fd, &msg, &msg_len, &msg_type, &msg_src, &msg_dest);
    msg_owned = true;
    return rc;
  }
  const unsigned char *h = reinterpret_cast<const unsigned char *>(a.buf + a.done);
  pm_SSM_unpack_header(h, &length, &msg_type, &msg_src, &msg_dest);
  msg_len = length - SSM_HEADER_SIZE;
  msg = msg_len > 0 ? a.buf + a.done + SSM_HEADER_SIZE : nullptr;
  a.done += length;
  pm_spin_unlock(&pm_SSM_read_lock);
  return 0;
}

// After a frame was handled: with no complete frame left in the copy, the
// handled bytes come off the connection (before the next poll).
void ahead_settle(int e) {
  if (!in_range(e, ahead_count)) return;
  lookahead &a = ahead[e];
  if (a.done == 0 || ahead_frame(a) > 0 || !active[e] || master_info[e].fd < 0) return;
  if (msg != nullptr && !msg_owned) {  // the payload lives in the copy
    msg = nullptr;
    msg_len = 0;
  }
  pm_spin_lock(&pm_SSM_read_lock, 5);
  ahead_drop(e, master_info[e].fd);
  pm_spin_unlock(&pm_SSM_read_lock);
}

// The end of the loop: every connection keeps only its unhandled bytes.
void ahead_end() {
  for (int e = 0; e < ahead_count; ++e) {
    lookahead &a = ahead[e];
    if (active[e] && master_info[e].fd >= 0) clear_lowat(a, master_info[e].fd);
    if (a.done > 0 && active[e] && master_info[e].fd >= 0) ahead_drop(e, master_info[e].fd);
    free(a.buf);
  }
  free(ahead);
  ahead = nullptr;
  ahead_count = 0;
}

// Forgets the copy of a connection that is closed.
void ahead_forget(int e) {
  if (!in_range(e, ahead_count)) return;
  ahead[e].len = 0;
  ahead[e].done = 0;
}

// Ends the step when it is over: no active connection or no live task.
bool step_is_over(int *result) {
  bool any_active = false;
  for (int k = 0; k < pm_first_level_count(); ++k) {
    int e = pm_first_level_daemon(k);
    if (in_range(e, num_masters) && active[e]) any_active = true;
  }
  bool any_live = false;
  for (int t = 0; t < mp_procs; ++t)
    if (state_mask[t]) any_live = true;
  if (any_active && any_live) return false;
  // Live tasks without an active connection: a failed send ended it.
  if (!any_active && any_live) pm_lost_unreported = 1;
  if (pm_lost_unreported) step_errcode = 255;
  if (step_errcode == 0 && exited_r.value != PM_NO_VALUE) step_errcode = pm_step_code(exited_r.value);
  pm_respond_cleanup(mp_procs);
  if (!any_active) {
    mp_newjob = 0;
    _sayDebug_noX(1, "JOBRUN: Partition has terminated");
  } else {
    _sayDebug_noX(1, "JOBRUN: Parallel job step has terminated");
  }
  *result = 0;
  return true;
}

// ---- standard input ------------------------------------------------------------------
// A launcher in the background of the terminal it reads cannot read it
// (SIGTTIN, EIO); while terminal input is pending, watching it would make
// the loop spin.  Standard input is left out until the launcher is in the
// terminal's foreground group again (looked at whenever the loop wakes, as
// it does for the SIGCONT of "fg").
bool stdin_paused = false;

bool in_background_of_terminal() {
  if (!isatty(0)) return false;
  pid_t fg = tcgetpgrp(0);
  return fg > 0 && fg != getpgrp();
}

bool stdin_wanted() {
  if (!activeStdin || io_mode[0] == PM_STDIN_NONE) return false;
  if (stdin_paused) {
    if (in_background_of_terminal()) return false;
    stdin_paused = false;
    _sayDebug_noX(2, "in the foreground again: standard input is read");
  }
  return !(stdin_pace && stdin_limit > 0 && stdin_reads >= stdin_limit);
}

int stdin_eof() {
  activeStdin = 0;
  int mode = io_mode[0];
  if (mode == PM_STDIN_ALL) {
    if (pm_respond_broadcast(nullptr, 0, SSM_EOF) != 0) {
      pm_respond_cleanup(mp_procs);
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 580);
      return 1;
    }
    return 0;
  }
  if (!in_range(mode, mp_procs) || !state_mask[mode]) {
    _sayMessage_noX(MSG_ATTENTION, jobrun_cat, 582, mode);
    return 0;
  }
  int fd = fd_of_task(mode);
  if (fd >= 0 && pm_SSM_write(fd, nullptr, 0, SSM_EOF, SSM_HOME_NODE, mode) != 0) {
    pm_respond_cleanup(mp_procs);
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 581, mode);
    return 1;
  }
  return 0;
}

int stdin_data(int n) {
  if (mp_waiting_for_stop && isatty(0)) {
    _sayDebug_noX(1, "terminal input discarded while the tasks stop");
    return 0;
  }
  int mode = io_mode[0];
  int rc = 0;
  if (mode == PM_STDIN_ALL) {
    rc = pm_respond_broadcast(stdin_buf, n, SSM_STDIN);
  } else if (in_range(mode, mp_procs)) {
    int fd = fd_of_task(mode);
    if (fd >= 0) rc = pm_SSM_write(fd, stdin_buf, n, SSM_STDIN, SSM_HOME_NODE, mode);
  } else {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 605, mode);
    rc = -1;
  }
  if (rc == 0) return 0;
  pm_respond_cleanup(mp_procs);
  _sayMessage_noX(MSG_ERROR, jobrun_cat, 585, mode);
  return 1;
}

int read_stdin() {
  ++stdin_reads;
  _sayDebug_noX(2, "reading standard input (%d)", stdin_reads);
  heard_int = 0;
  pm_io_set_heard_nl();
  ssize_t n = read(0, stdin_buf, STDIN_READ);
  if (n < 0 && (errno == EINTR || errno == EIO) && in_background_of_terminal()) {
    stdin_paused = true;
    _sayDebug_noX(2, "in the background of the terminal: standard input is not read");
    return 0;
  }
  if (n < 0) {
    if (errno != EINTR && errno != EAGAIN) {
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 584, errno);
      pm_respond_error_reported();
      activeStdin = 0;
    }
    return 0;
  }
  if (n == 0) return stdin_eof();
  return stdin_data(static_cast<int>(n));
}

// ---- exit codes and stop-all -------------------------------------------------------------
int task_exit(int src) {
  long code = 0;
  payload_numbers(&code, 1);
  int c = static_cast<int>(code);
  if (c >= -64 && c <= -1) {
    if (!(mp_stopall_flag && mp_infolevel == 0)) _sayMessage_noX(MSG_ERROR, jobrun_cat, 251, src, strsignal(-c));
  } else {
    _sayMessage_noX(MSG_INFO, jobrun_cat, 252, src, c);
  }
  if (!state_mask[src]) return 0;
  ResponseCounter &r = exited_r;
  if (r.received == 0) pm_reset(&r, state_mask, mp_procs);
  if (!r.flags[src]) {
    r.value = pm_keep_exit_code(r.value, c);
    r.flags[src] = 1;
    ++r.received;
    if (confirm_exit && r.received == 1) confirm_exit_report(src, r.value);
  }
  bool closed = false;
  if (r.received >= r.expected) {
    if (step_errcode == 0) step_errcode = pm_step_code(r.value);
    r.received = 0;
    closed = true;
  }
  state_mask[src] = 0;
  if (closed) {
    pm_respond_cleanup(mp_procs);
    _sayDebug_noX(1, "JOBRUN: every task reported its exit");
    step_ended = true;
    return 0;
  }
  if ((c == 1 || c < 0) && !shutdown_sent) {
    if (c == 1)
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 301, src);
    else
      _sayDebug_noX(1, "task %d was killed by a signal: ending the job", src);
    shutdown_sent = 1;
    pm_shutdown_job();
  }
  return pm_recheck_barriers();
}

void stop_all(int src, int v) {
  _sayDebug_noX(1, "STOPALL from task %d with code %d", src, v);
  if (mp_stopall_flag) {
    _sayDebug_noX(1, "Second STOPALL ignored");
    return;
  }
  if (confirm_exit) {
    fprintf(stdout, "\n\ntask %d sent STOPALL with code %d\n", src, v);
    confirm_prompt("CONTINUE");
  }
  mp_stopall_flag = 1;
  step_errcode = v;
  shutdown_sent = 1;
  pm_shutdown_job();
}

// ---- I/O commands ----------------------------------------------------------------------------
int io_command(int e, int src) {
  long v[3] = {-1, PM_UNSET, PM_UNSET};
  int n = payload_numbers(v, 3);
  int sub = n > 0 ? static_cast<int>(v[0]) : -1;
  switch (sub) {
    case SSM_IO_SINGLE:
      if (v[1] != 1) {
        _sayMessage_noX(MSG_ERROR, jobrun_cat, 597, static_cast<int>(v[1]));
        return 1;
      }
      if (!in_range(static_cast<int>(v[2]), mp_procs) || v[2] == PM_UNSET) {
        _sayMessage_noX(MSG_ERROR, jobrun_cat, 598, static_cast<int>(v[2]));
        return 1;
      }
      pm_io_single(static_cast<int>(v[2]));
      return 0;
    case SSM_IO_ORDERED:
      pm_io_ordered();
      return 0;
    case SSM_IO_UNORDERED:
      if (v[1] != 1) {
        _sayMessage_noX(MSG_ERROR, jobrun_cat, 599, static_cast<int>(v[1]));
        return 1;
      }
      pm_io_unordered();
      return 0;
    case SSM_IO_FLUSH:
      return pm_barrier_request(&flush_r, src, SSM_IO_CMD);
    case SSM_IO_SYNC:
      return pm_barrier_request(&sync_r, src, SSM_IO_CMD);
    case SSM_IO_STOP_ALL:
      stop_all(src, v[1] == PM_UNSET ? 0 : static_cast<int>(v[1]));
      return 0;
    case SSM_IO_QUERY: {
      char answer[SSM_IO_QUERY_PAYLOAD];
      pm_io_query_answer(v[1] == PM_UNSET ? -1 : static_cast<int>(v[1]), answer);
      int rc = pm_SSM_write(master_info[e].fd, answer, SSM_IO_QUERY_PAYLOAD, SSM_IO_CMD, SSM_HOME_NODE, src);
      if (rc != 0) {
        _sayMessage_noX(MSG_ERROR, jobrun_cat, 600, rc);
        return 1;
      }
      return 0;
    }
    case 5: case 6: case 8: case 9: case 10: case 11: case 13:
      _sayMessage_noX(MSG_ATTENTION, jobrun_cat, 172, sub);
      return 0;
    default:
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 165, sub);
      return 1;
  }
}

// ---- other requests ----------------------------------------------------------------------------
int profile_request(int e, int src) {
  _sayDebug_noX(1, "profile request from task %d", src);
  int fd = master_info[e].fd;
  if (pm_SSM_write(fd, "24\n", 3, SSM_ACK, SSM_HOME_NODE, src) != 0) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 180, src);
    return 1;
  }
  if (read_frame(e, true) != 0) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 181, src);
    return 1;
  }
  if (msg_type != SSM_PROFILE_END) {
    _sayMessage_noX(MSG_ATTENTION, jobrun_cat, 594, src, msg_type);
    _sayMessage_noX(MSG_ATTENTION, jobrun_cat, 611, src);
  }
  return 0;
}

void io_closed(int src) {
  if (!state_mask[src]) return;
  char *t = payload_text();
  if (msg_len > 0) t[msg_len - 1] = '\0';
  _sayMessage_noX(MSG_INFO, jobrun_cat, 588, t, src);
  free(t);
}

// A daemon's error text: printed as a line (its trailing NUL dropped, a
// newline added when the text has none).
int error_text(int src) {
  if (msg_len <= 0 || msg[0] == '\0') return 0;
  int n = static_cast<int>(strnlen(msg, static_cast<size_t>(msg_len)));
  int rc = pm_buffer_io(PM_STREAM_STDERR, mp_procs, io_mode, msg, n, src);
  if (rc == 0 && msg[n - 1] != '\n') rc = pm_buffer_io(PM_STREAM_STDERR, mp_procs, io_mode, "\n", 1, src);
  return rc;
}

// A daemon is ready for the checkpoint.  The daemons are all ready when
// every active one reported, or when the reports and the step's exit
// reports together make the count.
int ckpt_done(int src) {
  int i = in_range(src, mp_procs) ? nodes[src].daemon : -1;
  int r = pm_count_request(&chkptDone_r, active, num_masters, i);
  if (r < 0) return 0;
  if (r == 0 && chkptDone_r.received + exited_r.received < chkptDone_r.expected) return 0;
  if (r == 0) pm_reset(&chkptDone_r, active, num_masters);
  pm_revive_all_done();
  return 0;
}

// Types whose source must be a task of the arriving connection's branch.
bool from_task(int type) {
  switch (type) {
    case SSM_TASK_EXIT: case SSM_IO_CMD: case SSM_ERROR: case SSM_STDERR: case SSM_EXIT_REQ:
    case SSM_STDOUT: case SSM_IO_CLOSED: case SSM_PROFILE_REQ: case SSM_CONNECT: case SSM_FINALIZE_REQ:
    case SSM_CKPT_DONE:
      return true;
    default:
      return pm_netinfo_type(type);
  }
}

int dispatch(int e) {
  int src = msg_src;
  _sayDebug_noX(3, "message type %d from %d", msg_type, src);
  if (from_task(msg_type) && (!in_range(src, mp_procs) || pm_branch_of_task(src) != e)) {
    char *t = payload_text();
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 554, src, msg_type, t);
    free(t);
    pm_respond_error_reported();
    return 0;
  }
  switch (msg_type) {
    case SSM_TASK_EXIT: return task_exit(src);
    case SSM_ACK: return pm_ack_received(e, msg, msg_len);
    case SSM_IO_CMD: return io_command(e, src);
    case SSM_ACCOUNTING:
      _sayDebug_noX(2, "resource use of task %d received", src);
      return 0;
    case SSM_ERROR: return error_text(src);
    case SSM_STDERR: return pm_buffer_io(PM_STREAM_STDERR, mp_procs, io_mode, msg, msg_len, src);
    case SSM_STDOUT: return pm_buffer_io(PM_STREAM_STDOUT, mp_procs, io_mode, msg, msg_len, src);
    case SSM_EXIT_REQ: return pm_barrier_request(&exit_r, src, SSM_EXIT_REQ);
    case SSM_IO_CLOSED: io_closed(src); return 0;
    case SSM_PROFILE_REQ: return profile_request(e, src);
    case SSM_PULSE: return pm_pulse_received(e, src);
    case SSM_CONNECT: return pm_connect_request(src, msg, msg_len);
    case SSM_CKPT_DONE: return ckpt_done(src);
    case SSM_FINALIZE_REQ: return pm_barrier_request(&finalizeReq_r, src, SSM_FINALIZE_REQ);
    default:
      if (pm_netinfo_type(msg_type))
        return pm_netinfo_request(master_info[e].fd, host_of_daemon(e), msg_type, src, msg, msg_len);
      return 0;
  }
}

// A message for a task: passed unchanged to the daemon whose branch serves it.
int route() {
  if (!in_range(msg_dest, mp_procs)) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 604, msg_src, msg_dest);
    pm_respond_cleanup(mp_procs);
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 587, msg_dest);
    return 1;
  }
  int fd = fd_of_task(msg_dest);
  if (fd < 0) {
    _sayDebug_noX(1, "message for task %d dropped: its daemon is gone", msg_dest);
    return 0;
  }
  if (pm_SSM_write(fd, msg, msg_len, msg_type, msg_src, msg_dest) != 0) {
    pm_respond_cleanup(mp_procs);
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 587, msg_dest);
    return 1;
  }
  return 0;
}

// End of file or a read error on first-level connection e.
int lost_connection(int e) {
  int fd = master_info[e].fd;
  int unreported = pm_mark_branch_lost(e);
  ahead_forget(e);
  close(fd);
  master_info[e].fd = -1;
  if (unreported == 0) return 0;
  _sayMessage_noX(MSG_ERROR, jobrun_cat, 162, host_of_daemon(e));
  if (exited_r.received != 0 && !shutdown_sent) {
    shutdown_sent = 1;
    pm_remote_shutdown();
  }
  step_errcode = 255;
  pm_respond_cleanup(mp_procs);
  return -1;
}

bool is_output(int type) { return type == SSM_STDOUT || type == SSM_STDERR || type == SSM_ERROR; }

int handle_daemon(int e) {
  int fd = master_info[e].fd;
  int rc = read_frame(e);
  if (rc == PM_FRAME_PENDING) return 0;
  // Output held from earlier frames leaves before anything else is said.
  if (rc != 0 || msg_dest != SSM_HOME_NODE || !is_output(msg_type)) pm_io_write_held();
  if (rc == 1) {
    int pending = 0;
    if (ioctl(fd, FIONREAD, &pending) < 0 && errno != EBADF) {
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 161, host_of_daemon(e));
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 551, strerror(errno));
    }
    rc = -1;
  }
  if (rc == 2) {
    pm_respond_cleanup(mp_procs);
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 586, host_of_daemon(e), msg_len);
    return -1;
  }
  if (rc != 0) return lost_connection(e);
  int result = msg_dest != SSM_HOME_NODE ? route() : dispatch(e);
  if (result != 0 && msg_dest == SSM_HOME_NODE) _sayDebug_noX(1, "handler of type %d returned %d", msg_type, result);
  ahead_settle(e);
  return result;
}

// ---- step set-up and one pass ------------------------------------------------------------------
void step_setup() {
  stdin_pace = getenv("MP_S_STDIN_PACE") != nullptr;
  stdin_limit = env_int("MP_S_STDIN_READS");
  confirm_exit = getenv("MP_S_CONFIRM_EXIT") != nullptr;
  activeStdin = 1;
  step_errcode = 0;
  mp_stopall_flag = 0;
  shutdown_sent = 0;
  step_ended = false;
  step_failed = false;
  pm_counters_begin(mp_procs);
  pm_netinfo_step_begin();
  pm_io_begin(mp_procs);
  if (stdin_buf == nullptr) stdin_buf = static_cast<char *>(PM_MALLOC(PM_IOBUF_SIZE));
  step_open = true;
}

void sigcont_window() {
  sigset_t cont;
  sigemptyset(&cont);
  sigaddset(&cont, SIGCONT);
  sigprocmask(SIG_UNBLOCK, &cont, nullptr);
  sigprocmask(SIG_BLOCK, &cont, nullptr);
}

// The wait of one pass.  SIGCONT is otherwise taken only between passes;
// while standard input waits for the foreground, the SIGCONT of "fg" must
// end the wait, so it is let through during it.
int wait_pass(struct pollfd *pfd, int n, int timeout_ms) {
  if (!stdin_paused) return poll(pfd, static_cast<nfds_t>(n), timeout_ms);
  sigset_t mask;
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  sigdelset(&mask, SIGCONT);
  struct timespec ts = {timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1000000L};
  return ppoll(pfd, static_cast<nfds_t>(n), timeout_ms < 0 ? nullptr : &ts, &mask);
}

}  // namespace

int pm_respond() {
  if (rum && pm_revive_loop_setup() != 0) return -1;
  step_setup();
  ahead_begin();
  pm_io_hold(1);
  const int pulse = mp_pulse >= 1 ? mp_pulse : 0;
  int timeout_ms = pulse > 0 ? 0 : -1;
  time_t last_pass = time(nullptr);
  const int nfirst = pm_first_level_count();
  struct pollfd *pfd = static_cast<struct pollfd *>(PM_CALLOC(static_cast<size_t>(nfirst) + 3, sizeof(struct pollfd)));
  int *slot = static_cast<int *>(PM_CALLOC(static_cast<size_t>(nfirst) + 1, sizeof(int)));
  int result = 0;
  for (;;) {
    sigcont_window();
    if (rum) pm_revive_refuse_pending();
    int n = 0, in_slot = -1, wake_slot = -1, ckpt_slot = -1;
    if (rum && pm_revive_ckpt_fd() >= 0) {
      ckpt_slot = n;
      pfd[n++] = {pm_revive_ckpt_fd(), POLLIN, 0};
    }
    if (stdin_wanted()) {
      in_slot = n;
      pfd[n++] = {0, POLLIN, 0};
    }
    if (pm_respond_wake_fd >= 0) {
      wake_slot = n;
      pfd[n++] = {pm_respond_wake_fd, POLLIN, 0};
    }
    bool copied = false;  // a complete frame waits in some look-ahead copy
    for (int k = 0; k < nfirst; ++k) {
      int e = pm_first_level_daemon(k);
      slot[k] = -1;
      if (!in_range(e, num_masters) || !active[e]) continue;
      slot[k] = n;
      pfd[n++] = {master_info[e].fd, POLLIN, 0};
      if (ahead_ready(e)) copied = true;
    }
    if (step_is_over(&result)) break;

    int ready = wait_pass(pfd, n, copied ? 0 : timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      pm_respond_cleanup(mp_procs);
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 159);
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 551, strerror(err));
      result = 1;
      break;
    }
    if (pulse > 0) {
      time_t now = time(nullptr);
      timeout_ms = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(pulse) * 1000, INT_MAX));
      if (now - last_pass >= pulse && pm_check_status() != 1) {
        result = 1;
        break;
      }
      last_pass = now;
    }
    if (wake_slot >= 0 && (pfd[wake_slot].revents & (POLLIN | POLLHUP)) && pm_respond_wake != nullptr) {
      pm_io_write_held();
      result = pm_respond_wake();
      if (result != 0) break;
    }
    if (in_slot >= 0 && (pfd[in_slot].revents & (POLLIN | POLLHUP | POLLERR))) {
      pm_io_write_held();
      result = read_stdin();
      if (result != 0) break;
    }
    for (int k = 0; k < nfirst && result == 0 && !step_ended; ++k) {
      int e = pm_first_level_daemon(k);
      if (slot[k] < 0 || !active[e]) continue;
      if (!(pfd[slot[k]].revents & (POLLIN | POLLHUP | POLLERR)) && !ahead_ready(e)) continue;
      result = handle_daemon(e);
    }
    if (result == 0 && !step_ended && ckpt_slot >= 0 && (pfd[ckpt_slot].revents & POLLIN)) pm_revive_signal_readable();
    pm_io_write_held();
    if (result != 0 || step_ended) break;
  }
  pm_io_hold(0);
  drop_msg();
  ahead_end();
  free(pfd);
  free(slot);
  return result;
}

int pm_respond_cleanup(int) {
  if (!step_open) return 0;
  step_open = false;
  pm_io_end();
  pm_counters_end();
  max_errcode = pm_fold_job_code(max_errcode, step_errcode);
  if (step_failed && max_errcode < 1) max_errcode = 1;
  return 0;
}

void pm_respond_error_reported(void) {
  if (step_open)
    step_failed = true;  // folded in with the step's code
  else if (max_errcode < 1)
    max_errcode = 1;
}

// ---- exit-code rules ---------------------------------------------------------------------------
int32_t pm_keep_exit_code(int32_t kept, int32_t code) {
  if (kept == PM_NO_VALUE) return code;
  if (code < 0) return kept == 0 ? code : kept;
  return code > kept && kept >= 0 ? code : kept;
}

int pm_step_code(int32_t kept) {
  if (kept == PM_NO_VALUE) return 0;
  return kept < 0 ? 128 - kept : kept;
}

int pm_fold_job_code(int job, int s) {
  if (s >= 0) return s > job && job >= 0 ? s : job;
  return job == 0 ? 128 - s : job;
}
