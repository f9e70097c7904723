// The reply phase of a contact: every daemon's acknowledgement (and, under
// the cluster security method, the messages of its exchange) is read as soon
// as it arrives.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pm_common.h"
#include "pm_contact_phases.h"

namespace {

// A NUL-terminated heap copy of a payload (empty text for none).
char *payload_text(const char *data, int len) {
  char *t = static_cast<char *>(PM_MALLOC(static_cast<size_t>(len > 0 ? len : 0) + 1));
  if (len > 0) memcpy(t, data, static_cast<size_t>(len));
  t[len > 0 ? len : 0] = '\0';
  return t;
}

// The code of an acknowledgement ("%d\n"), -1 when unreadable.
int ack_code(const char *text) {
  char *end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  // Text after the digits is ignored, so "12\n" gives 12, while "" and "x1" give -1 because no
  // digit was consumed. The int limits matter where long is wider and strtol reports no ERANGE.
  if (end == text || errno == ERANGE || v < INT_MIN || v > INT_MAX) return -1;
  return static_cast<int>(v);
}

bool is_sec_type(int type) { return type == SSM_SEC_MECHS || type == SSM_SEC_CONTEXT || type == SSM_SEC_DONE; }

// One message of position k.  Returns 0 to go on, -1 to end the contact;
// *done is set when the daemon has replied.
int handle_message(pm_contact_state *st, int k, char *data, int len, int type, int srce, bool *done) {
  int e = st->entry[k];
  const pm_master &m = master_info[e];
  if (srce == m.taskid && len > 0 && type == SSM_ACK) {
    char *text = payload_text(data, len);
    int code = ack_code(text);
    // Under the security method the acknowledgement must carry SSM_SEC_DONE. Another code, or the
    // -1 of unreadable text, prints message 26 and raises the status, yet the daemon still counts
    // as replied. Without that method the code has no effect.
    if (st->qssec && code != SSM_SEC_DONE) {
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 26, text);
      pm_contact_raise(1);
    }
    free(text);
    free(data);
    active[e] = 1;
    *done = true;
    return 0;
  }
  // The callee takes over data: it frees it or keeps it as the context payload. *done stays false,
  // so the daemon is polled again until its acknowledgement comes.
  if (st->qssec && srce == m.taskid && is_sec_type(type)) return pm_contact_sec_reply(st, e, type, data, len);
  // What is left, such as an empty acknowledgement or a message from another source, raises the
  // status but does not mark the daemon as replied, so the wait for it goes on.
  char *text = payload_text(data, len);
  free(data);
  if (type == SSM_ERROR) {
    fprintf(stderr, "%s\n", text);
    fflush(stderr);
  } else {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 554, srce, type, text);
  }
  free(text);
  pm_contact_raise(1);
  return 0;
}

// Reads from position k.  0 to go on, -1 to end the contact.
int read_daemon(pm_contact_state *st, int k, int *left) {
  pm_reply msg;
  int rc = pm_contact_read_reply(st, k, left, &msg);
  if (rc <= 0) return rc;
  bool done = false;
  if (handle_message(st, k, msg.data, msg.len, msg.type, msg.srce, &done) != 0) return -1;
  if (done) {
    st->replied[k] = 1;
    --*left;
  }
  return 0;
}

}  // namespace

int pm_contact_read_reply(pm_contact_state *st, int k, int *left, pm_reply *msg) {
  int e = st->entry[k];
  const pm_master &m = master_info[e];
  pm_contact_io_limit(st, m.fd);
  int rc = pm_SSM_read(m.fd, &msg->data, &msg->len, &msg->type, &msg->srce, &msg->dest);
  // Tested before rc, so a termination ends the contact even after a successful read, whose
  // payload is freed here because the caller never looks at it.
  if (pm_terminate) {
    if (rc == 0) free(msg->data);
    msg->data = nullptr;
    pm_contact_report(st, 7, st->sent);
    return -1;
  }
  if (rc != 0) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 25, pm_contact_host(st, e), rc);
    // -1 ends the whole contact. With another code this daemon is counted as replied, so the loop
    // can still finish with the others.
    if (rc == -1) return -1;
    pm_contact_raise(rc);
    st->replied[k] = 1;
    --*left;
    return 0;
  }
  _sayDebug_noX(1, "SSM_read on socket %d, source = %d, task id: %d, nread: %d, type:%d.", m.fd, msg->srce, m.taskid,
                msg->len, msg->type);
  return 1;
}

int pm_contact_await_replies(pm_contact_state *st, const int *left,
                             const std::function<int(int k)> &read_one) {
  while (*left > 0) {
    int n = 0;
    for (int k = 0; k < st->ndaemons; ++k) {
      if (st->replied[k]) continue;
      st->pfd[n].fd = master_info[st->entry[k]].fd;
      st->pfd[n].events = POLLIN;
      st->pfd[n].revents = 0;
      ++n;
    }
    int rc = pm_contact_poll(st, st->pfd, n);
    if (rc == 0) {
      pm_contact_report(st, 1, active);
      return -1;
    }
    if (pm_terminate) {
      pm_contact_report(st, 6, active);
      return -1;
    }
    if (rc < 0) {
      // The poll set is rebuilt and polled again. A termination that interrupted the poll does not
      // get here, because pm_terminate is tested first.
      if (errno == EINTR || errno == EAGAIN) continue;
      int err = errno;
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 560);
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 551, strerror(err));
      return -1;
    }
    int i = 0;
    for (int k = 0; k < st->ndaemons; ++k) {
      if (st->replied[k]) continue;
      // Slots in pfd are packed, so this pass must skip the same positions as the pass that filled
      // them. With position 1 of three already replied, pfd[0] is position 0 and pfd[1] is
      // position 2. For this reason read_one may mark only its own k.
      short ready = st->pfd[i++].revents;
      if ((ready & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) == 0) continue;
      if (read_one(k) != 0) return -1;
    }
  }
  return 0;
}

int pm_contact_reply(pm_contact_state *st) {
  int left = st->ndaemons;
  return pm_contact_await_replies(st, &left, [&](int k) { return read_daemon(st, k, &left); });
}
