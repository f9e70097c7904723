// The launcher's side of the cluster security exchange during a contact:
// the library is started once, every daemon gets the mechanism list after
// its start block, and the context buffers go back and forth until the
// library reports the exchange complete.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pm_common.h"
#include "pm_contact_phases.h"
#include "pm_contact_security.h"

namespace {

void release(sec_buffer_desc *b) {
  if (b->value != nullptr) sec_dlsyms->sec_release_buffer(b);
  *b = sec_buffer_desc{0, nullptr};
}

void end_library() { sec_dlsyms->sec_end(&sec_status, sec_flags, &sec_tkn); }

// Message 551 with a text about host.
void say_host(const char *format, const char *host) {
  char text[512];
  snprintf(text, sizeof text, format, host);
  _sayMessage_noX(MSG_ERROR, jobrun_cat, 551, text);
}

// Message 447 for a security context that could not be started or
// completed, with the library's text of the failure.
void say_context_failure(const char *host, int rc) {
  _sayMessage_noX(MSG_ERROR, jobrun_cat, 447, host, rc);
  char *text = pm_sec_error_text();
  _sayMessage_noX(MSG_ERROR, jobrun_cat, 449, text);
  free(text);
}

// Sends buf to daemon entry e as type; 0, or the send's result.
int send_buffer(pm_contact_state *st, int e, const sec_buffer_desc *buf, int len, int type) {
  if (buf->value == nullptr) len = 0;
  pm_contact_io_limit(st, master_info[e].fd);
  int rc = pm_SSM_write(master_info[e].fd, buf->value, len, type, SSM_HOME_NODE, master_info[e].taskid);
  return rc != 0 ? rc : (pm_terminate ? -1 : 0);
}

// Our copy of a received buffer becomes the context buffer.
void take_context(pm_contact_state *st, char *data, int len) {
  free(st->ctx_payload);
  st->ctx_payload = data;
  st->ctxbuf = sec_buffer_desc{static_cast<uint32_t>(len > 0 ? len : 0), data};
}

int on_mechs(pm_contact_state *st, int e, char *data, int len) {
  const char *host = pm_contact_host(st, e);
  st->mechs = sec_buffer_desc{static_cast<uint32_t>(len > 0 ? len : 0), data};
  sec_flags = SEC_CONTEXT_FLAGS;
  sec_buffer_desc out{0, nullptr};
  int rc = sec_dlsyms->sec_start_sec_context(&sec_status, sec_tkn, &st->mechs, QS_SEC_SERVICE, host,
                                              SEC_CONTEXT_FLAGS, &st->ctx[e], &out);
  free(data);
  st->mechs = sec_buffer_desc{0, nullptr};
  if (rc > 2 || rc < 0) {
    say_context_failure(host, rc);
    release(&out);
    end_library();
    return -1;
  }
  if (send_buffer(st, e, &out, static_cast<int>(out.length), SSM_SEC_CONTEXT) != 0) {
    say_host("error sending security context buffer to %s\n", host);
    pm_contact_report(st, 0, st->sent);
    release(&out);
    end_library();
    return -1;
  }
  _sayDebug_noX(1, "Initial QSSec security context buffer sent to %s for task %d", host, master_info[e].taskid);
  release(&out);
  return 0;
}

int on_context(pm_contact_state *st, int e, char *data, int len) {
  const char *host = pm_contact_host(st, e);
  take_context(st, data, len);
  st->out2 = sec_buffer_desc{0, nullptr};
  int rc = sec_dlsyms->sec_complete_sec_context(&sec_status, &st->ctxbuf, &st->ctx[e], &st->out2);
  // The library may have replaced the input buffer with one of its own.
  bool library_buffer = st->ctxbuf.value != st->ctx_payload;
  if (rc > 1 || rc < 0) {
    say_context_failure(host, rc);
    if (library_buffer) release(&st->ctxbuf);
    release(&st->out2);
    end_library();
    return -1;
  }
  if (send_buffer(st, e, &st->ctxbuf, static_cast<int>(st->ctxbuf.length), SSM_SEC_CONTEXT) != 0) {
    say_host("error completing send of security context buffer to %s\n", host);
    pm_contact_report(st, 0, st->sec_done);
    release(&st->out2);
    pm_contact_sec_end(st);
    end_library();
    return -1;
  }
  if (library_buffer) release(&st->ctxbuf);
  release(&st->out2);
  if (rc == 1) {
    _sayDebug_noX(1, "Continuation of QSSec security context buffer sent to %s for task %d", host,
                  master_info[e].taskid);
  } else {
    _sayDebug_noX(1, "Transmission of QSSec security context buffer complete to %s for task %d", host,
                  master_info[e].taskid);
    st->sec_done[e] = 1;
  }
  return 0;
}

}  // namespace

int pm_contact_sec_start(pm_contact_state *st) {
  (void)st;
  if (sec_dlsyms == nullptr || cu_dlsyms == nullptr) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 551, "pm_contact: the cluster security library is not loaded\n");
    return -1;
  }
  int rc = sec_dlsyms->sec_start(&sec_status, sec_flags, &sec_tkn);
  if (rc != 0) {
    char *text = pm_sec_error_text();
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 444, homenodename != nullptr ? homenodename : "", rc);
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 449, text);
    free(text);
    return -1;
  }
  _sayDebug_noX(1, "QSSEC sec_start complete, rc = %d.", rc);
  return 0;
}

int pm_contact_sec_send_mechs(pm_contact_state *st, int e) {
  const pm_master &m = master_info[e];
  const char *host = pm_contact_host(st, e);
  sec_flags = SEC_SOCKET_LAUNCHER;
  st->ctx[e] = 0;
  int rc = sec_dlsyms->sec_setup_socket(sec_tkn, m.fd, SEC_SOCKET_LAUNCHER, 0, &st->ctx[e]);
  if (rc != 0) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 445, host, m.taskid, rc);
    return -1;
  }
  pm_putenv("QS_SEC_IMP_MECHS", "unix");
  int32_t count = 0;
  st->mechs = sec_buffer_desc{0, nullptr};
  rc = sec_dlsyms->sec_get_auth_methods(&st->mechs, &count);
  _sayDebug_noX(1, "QSSEC sec_get_auth_methods complete, mechanism count is %d, rc = %d.", count, rc);
  if (rc != 0) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 446, rc);
    return -1;
  }
  // The list travels with the NUL that follows it.
  if (send_buffer(st, e, &st->mechs, static_cast<int>(st->mechs.length) + 1, SSM_SEC_MECHS) != 0) {
    say_host("error sending security mechanism buffer to %s\n", host);
    pm_contact_report(st, 0, st->sent);
    release(&st->mechs);
    end_library();
    return -1;
  }
  _sayDebug_noX(1, "QSSec security mechanism buffer sent to %s for task %d", host, m.taskid);
  release(&st->mechs);
  return 0;
}

int pm_contact_sec_reply(pm_contact_state *st, int e, int type, char *data, int len) {
  if (type == SSM_SEC_MECHS) return on_mechs(st, e, data, len);
  if (type == SSM_SEC_CONTEXT) return on_context(st, e, data, len);
  take_context(st, data, len);  // SSM_SEC_DONE: the final buffer is kept
  return 0;
}

void pm_contact_sec_end(pm_contact_state *st) {
  for (int k = 0; k < st->ndaemons; ++k) {
    int e = st->entry[k];
    sec_dlsyms->sec_end_context(&sec_status, &st->ctx[e], &st->ctxbuf);
  }
  free(st->ctx_payload);
  st->ctx_payload = nullptr;
  st->ctxbuf = sec_buffer_desc{0, nullptr};
}
