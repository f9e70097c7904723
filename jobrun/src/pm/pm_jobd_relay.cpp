// The relay of the tasks' standard streams: standard output and standard
// error go up to the launcher as frames, standard input from the launcher
// goes into the tasks' pipes without ever blocking the daemon (pieces that
// do not fit are queued per task, in order), and an end of input is
// delivered once the task has consumed what came before it.
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pm_jobd_jobenv.h"
#include "pm_jobd_loop.h"

int stdin_pending = 0;
static constexpr int STDIN_WRITEV = 64;
static size_t stdin_queued = 0;  // bytes queued for all tasks
static unsigned char pipe_buf[8192];

int jobd_log_buf(const unsigned char *data, int len, int stream, int taskid) {
  if (stream == 0)
    fprintf(jobd_lfp, "STDIN: ");
  else if (stream == 1)
    fprintf(jobd_lfp, "%d: STDOUT: ", taskid);
  else
    fprintf(jobd_lfp, "%d: STDERR: ", taskid);
  for (int i = 0; i < len; i++) fputc(data[i], jobd_lfp);
  fputc('\n', jobd_lfp);
  return pm_fflush(jobd_lfp);
}

static bool log_open() { return jobdlog && jobd_lfp != nullptr; }

// Standard output goes up in pieces of at most 1024 bytes.  What the pipe
// holds is taken in one pass, up to STDOUT_BATCH pieces, and the frames
// leave in one write: a task writing fast costs one wait of the event loop
// per batch instead of per piece.
static constexpr int STDOUT_BATCH = 32;
static unsigned char stdout_frames[STDOUT_BATCH * (SSM_HEADER_SIZE + SSM_STDOUT_MAX)];

static void send_stdout_frames(const task_info_t *t, int bytes) {
  if (bytes > 0 && jobd_up_bytes(stdout_frames, bytes) != 0) {
    jobd_report_from(t->taskid, MSG_ERROR, 649, t->taskid);
    jobd_exit(1);
  }
}

void jobd_relay_stdout(int i) {
  task_info_t *t = &task_info[i];
  int used = 0;
  for (int piece = 0; piece < STDOUT_BATCH; piece++) {
    unsigned char *frame = stdout_frames + used;
    unsigned char *data = frame + SSM_HEADER_SIZE;
    ssize_t n;
    do {
      n = read(t->stdout_pipe[0], data, SSM_STDOUT_MAX);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EAGAIN) break;
    if (n > 0) {
      jobd_log("jobd parent: STDOUT read OK for task %d\n", t->taskid);
      pm_SSM_pack_header(frame, static_cast<int>(n), SSM_STDOUT, t->taskid, SSM_HOME_NODE);
      used += SSM_HEADER_SIZE + static_cast<int>(n);
      if (log_open()) jobd_log_buf(data, static_cast<int>(n), 1, t->taskid);
      if (n < SSM_STDOUT_MAX) break;  // the pipe is most likely empty now
      continue;
    }
    send_stdout_frames(t, used);
    if (n == 0) {
      t->stdout_open = 0;
      jobd_log("jobd send SSM_IO_CLOSED to jobrun for stdout_open\n");
      if (jobd_up_frame("STDOUT\n", SSM_IO_CLOSED_PAYLOAD, SSM_IO_CLOSED, t->taskid, SSM_HOME_NODE) != 0) {
        jobd_report_from(t->taskid, MSG_ERROR, 648, t->taskid);
        jobd_exit(1);
      }
      return;
    }
    jobd_log("parent: error reading stdout for task %d.\n", t->taskid);
    jobd_exit(1);
  }
  send_stdout_frames(t, used);
}

void jobd_relay_stderr(int i) {
  task_info_t *t = &task_info[i];
  ssize_t n;
  do {
    n = read(t->stderr_pipe[0], pipe_buf, SSM_STDERR_MAX);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EAGAIN) return;
  jobd_log("%d: count = %d on stderr\n", t->taskid, static_cast<int>(n));
  if (n == 0) {
    t->stderr_open = 0;
    jobd_log("jobd send SSM_IO_CLOSED to jobrun for stderr_open\n");
    if (jobd_up_frame("STDERR\n", SSM_IO_CLOSED_PAYLOAD, SSM_IO_CLOSED, t->taskid, SSM_HOME_NODE) != 0) {
      jobd_log("%d: error writing SSM_IO_CLOSED to home node\n", t->taskid);
      jobd_exit(1);
    }
    return;
  }
  if (n > 0) {
    jobd_log("%d:  jobd parent: STDERR read OK:\n", t->taskid);
    if (jobd_up_frame(pipe_buf, static_cast<int>(n), SSM_STDERR, t->taskid, SSM_HOME_NODE) != 0) {
      jobd_log("%d: parent: error writng non-eof to STDERR.\n", t->taskid);
      jobd_exit(1);
    }
    if (log_open()) jobd_log_buf(pipe_buf, static_cast<int>(n), 2, t->taskid);
    return;
  }
  t->stderr_open = 0;
  jobd_log("parent: error reading stderr for task %d. count = %d\n", t->taskid, static_cast<int>(n));
  jobd_exit(1);
}

// ---- standard input --------------------------------------------------------

static void queue_stdin(task_info_t *t, const char *data, int len) {
  stdin_chunk *node = static_cast<stdin_chunk *>(PM_MALLOC(sizeof(stdin_chunk)));
  node->len = len;
  node->data = static_cast<char *>(PM_MALLOC(len > 0 ? static_cast<size_t>(len) : 1));
  if (len > 0) memcpy(node->data, data, static_cast<size_t>(len));
  node->done = 0;
  node->next = nullptr;
  stdin_queued += static_cast<size_t>(len > 0 ? len : 0);
  if (t->stdin_queue == nullptr)
    t->stdin_queue = node;
  else
    t->stdin_queue_tail->next = node;
  t->stdin_queue_tail = node;
}

static void stdin_write_failed(task_info_t *t) {
  jobd_report_from(t->taskid, MSG_ATTENTION, 646, t->taskid);
  t->stdin_open = 0;
}

// Queues one piece of input for task t: the pieces of a pass leave together
// at its end (jobd_drain_stdin), in as few writes as the pipe allows.
static void stdin_for_task(task_info_t *t, const char *data, int len, const char *full, bool logged) {
  if (t->stdin_queue != nullptr && logged) jobd_log("Queuing STDIN for task %d due to existing queued stdin\n", t->taskid);
  if (t->stdin_queue == nullptr) jobd_log(full, t->taskid);
  queue_stdin(t, data, len);
}

void jobd_handle_stdin() {
  jobd_log("SSM type = %d\n", SSM_type);
  if (SSM_dest == SSM_BROADCAST) {
    for (int i = 0; i < num_tasks; i++)
      if (task_info[i].stdin_open == 1)
        stdin_for_task(&task_info[i], SSM_read_buf, SSM_byte, "Queuing STDIN for task %d due to full pipe\n",
                       true);
    forward_SSM_msg(nextSpawn, SSM_read_buf, SSM_byte, SSM_type, SSM_srce, SSM_BROADCAST);
    return;
  }
  int i = jobd_task_index_of_id(SSM_dest);
  if (i >= 0) {
    if (task_info[i].stdin_open == 1)
      stdin_for_task(&task_info[i], SSM_read_buf, SSM_byte, "STDIN pipe full for task %d\n", false);
    return;
  }
  forward_SSM_msg(nextSpawn, SSM_read_buf, SSM_byte, SSM_type, SSM_srce, SSM_dest);
}

// 1 when the task has not yet read everything in its input pipe.
static int stdin_unread(task_info_t *t) {
  struct pollfd p = {t->stdin_pipe[0], POLLIN, 0};
  int rc;
  while ((rc = poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  if (rc < 0) {
    // The daemon cannot follow the pipes any more: it ends, and its tasks
    // with it.
    int err = errno;
    jobd_error_report(613, rc, err);
    jobd_exit(1);
  }
  return rc > 0 && (p.revents & POLLIN) != 0;
}

static void close_stdin(task_info_t *t) {
  if (t->stdin_pipe[1] >= 0) close(t->stdin_pipe[1]);
  t->stdin_pipe[1] = -1;
  t->stdin_open = 0;
}

static void eof_for_task(task_info_t *t) {
  if (t->stdin_queue == nullptr && t->stdin_open) close_stdin(t);
  if (!t->stdin_open) return;
  t->stdin_eof_pending = 1;
  if (stdin_unread(t))
    jobd_log("STDIN EOF for task %d pending due to data on stdin\n", t->taskid);
  else
    jobd_log("STDIN EOF for task %d pending due to queued stdin\n", t->taskid);
}

void jobd_handle_eof() {
  jobd_log("SSM_EOF rec'd in continue_select loop\n");
  if (SSM_dest == SSM_BROADCAST) {
    jobd_log("SSM_BROADCAST rec'd \n");
    for (int i = 0; i < num_tasks; i++) eof_for_task(&task_info[i]);
    forward_SSM_msg(nextSpawn, SSM_read_buf, SSM_byte, SSM_type, SSM_srce, SSM_BROADCAST);
  } else {
    int found = -1;
    for (int i = 0; i < num_tasks && found < 0; i++) {
      jobd_log(" not bcast  task %d \n", i);
      if (task_info[i].taskid == SSM_dest) found = i;
    }
    if (found >= 0)
      eof_for_task(&task_info[found]);
    else
      forward_SSM_msg(nextSpawn, SSM_read_buf, SSM_byte, SSM_type, SSM_srce, SSM_dest);
  }
  jobd_log("jobd parent: STDIN EOF\n");
}

static void drop_head(task_info_t *t) {
  stdin_chunk *head = t->stdin_queue;
  t->stdin_queue = head->next;
  if (t->stdin_queue == nullptr) t->stdin_queue_tail = nullptr;
  stdin_queued -= static_cast<size_t>(head->len > 0 ? head->len : 0);
  free(head->data);
  free(head);
}

// Writes queued pieces while the pipe takes them; the loop waits for the
// pipe to have room again.  The end of input follows the last piece: the
// pipe gives the task what it holds before the end.
static void drain_task(task_info_t *t) {
  while (t->stdin_queue != nullptr && t->stdin_open == 1) {
    // Up to STDIN_WRITEV queued pieces in one write.
    struct iovec iov[STDIN_WRITEV];
    int n = 0;
    for (stdin_chunk *c = t->stdin_queue; c != nullptr && n < STDIN_WRITEV; c = c->next, n++)
      iov[n] = {c->data + c->done, static_cast<size_t>(c->len - c->done)};
    ssize_t w;
    do {
      w = writev(t->stdin_pipe[1], iov, n);
    } while (w < 0 && errno == EINTR);
    if (w < 0) {
      if (errno != EAGAIN) stdin_write_failed(t);
      return;
    }
    jobd_log("Wrote queued STDIN for task %d\n", t->taskid);
    while (w > 0 && t->stdin_queue != nullptr) {
      stdin_chunk *head = t->stdin_queue;
      ssize_t left = head->len - head->done;
      if (w >= left) {
        w -= left;
        drop_head(t);
      } else {
        head->done += static_cast<int>(w);
        w = 0;
      }
    }
    // Empty pieces (a zero-length frame) leave with the first write.
    while (t->stdin_queue != nullptr && t->stdin_queue->len - t->stdin_queue->done == 0) drop_head(t);
  }
  if (t->stdin_queue == nullptr && t->stdin_eof_pending == 1 && t->stdin_open == 1) {
    close_stdin(t);
    jobd_log("Delivering pending STDIN EOF for task %d\n", t->taskid);
    t->stdin_eof_pending = 0;
  }
}

bool jobd_stdin_full() { return stdin_queued > JOBD_STDIN_HIGH_WATER; }

void jobd_drain_stdin() {
  stdin_pending = 0;
  for (int i = 0; i < num_tasks; i++) {
    task_info_t *t = &task_info[i];
    drain_task(t);
    if (t->stdin_open && (t->stdin_queue != nullptr || t->stdin_eof_pending)) stdin_pending = 1;
  }
  if (pm_job_getenv("MP_S_STDIN_DEBUG") != nullptr && log_open())
    for (int i = 0; i < num_tasks; i++)
      jobd_log("Task %d: stdin_queue: %d, stdin_eof_pending %d \n", i, task_info[i].stdin_queue != nullptr ? 1 : 0,
               task_info[i].stdin_eof_pending);
}

void jobd_free_stdin_queue(task_info_t *t) {
  while (t->stdin_queue != nullptr) drop_head(t);
  t->stdin_queue_tail = nullptr;
  t->stdin_eof_pending = 0;
}
