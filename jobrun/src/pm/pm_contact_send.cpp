// The send phase of a contact: every daemon gets the common part of the
// start block, its own TASKS text and, with a one-level tree, its TASK_ENV
// line, as soon as its connection can take it.
#include <cerrno>
#include <cstring>

#include "pm_common.h"
#include "pm_contact_phases.h"

namespace {

// The start block of position k in env_buf.  0, or -1 after a message.
int build_block(pm_contact_state *st, int k) {
  int e = st->entry[k];
  if (env_buf != nullptr) {
    env_strlen = st->common_len;
    env_buf[env_strlen] = '\0';
  }
  int rc = strappend(&env_buf, &env_bsize, &env_strlen, bptr[k] != nullptr ? bptr[k] : "");
  if (rc != 0) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 547, "TASKS", rc);
    return -1;
  }
  rc = strappend(&env_buf, &env_bsize, &env_strlen, "\n");
  if (rc != 0) pm_contact_raise(rc);
  if (mp_hops <= 1 && build_taskenv_str(e, st->nodes, io_task_list, &env_buf, &env_bsize, &env_strlen) == -1)
    return -1;
  return 0;
}

// Sends position k its start block (and the mechanism list).  0 to go on,
// else the contact's result.
int send_daemon(pm_contact_state *st, int k) {
  int e = st->entry[k];
  const pm_master &m = master_info[e];
  if (build_block(st, k) != 0) return -1;
  pm_contact_io_limit(st, m.fd);
  int rc = pm_SSM_write(m.fd, env_buf, env_strlen + 1, SSM_INITIAL_DATA, SSM_HOME_NODE, m.taskid);
  if (pm_terminate) {
    pm_contact_report(st, 4, st->sent);
    return -1;
  }
  if (rc != 0) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 552, m.taskid);
    if (rc != 2) _sayMessage_noX(MSG_ERROR, jobrun_cat, 551, strerror(rc));
    pm_contact_raise(rc);
  }
  if (st->qssec && rc == 0 && (rc = pm_contact_sec_send_mechs(st, e)) != 0) return rc;
  st->sent[e] = 1;
  return 0;
}

}  // namespace

int pm_contact_send(pm_contact_state *st) {
  int left = st->ndaemons;
  while (left > 0) {
    int n = 0;
    for (int k = 0; k < st->ndaemons; ++k) {
      if (st->sent[st->entry[k]]) continue;
      st->pfd[n].fd = master_info[st->entry[k]].fd;
      st->pfd[n].events = POLLOUT;
      st->pfd[n].revents = 0;
      ++n;
    }
    int rc = pm_contact_poll(st, st->pfd, n);
    if (rc == 0) {
      pm_contact_report(st, 0, st->sent);
      return -1;
    }
    if (pm_terminate) {
      pm_contact_report(st, 3, st->connected);
      return -1;
    }
    if (rc < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      int err = errno;
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 544);
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 551, strerror(err));
      return -1;
    }
    if (st->qssec) {
      st->mechs = sec_buffer_desc{0, nullptr};
      st->ctxbuf = sec_buffer_desc{0, nullptr};
    }
    int i = 0;
    for (int k = 0; k < st->ndaemons; ++k) {
      if (st->sent[st->entry[k]]) continue;
      short ready = st->pfd[i++].revents;
      if ((ready & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) == 0) continue;
      if ((rc = send_daemon(st, k)) != 0) return rc;
      --left;
    }
  }
  return max_err > 0 ? max_err : 0;
}
