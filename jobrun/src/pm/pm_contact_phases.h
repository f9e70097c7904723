// The phases of one contact and the state they share: per daemon entry the
// progress flags, the time budget of the waits, the security exchange.
#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>

#include "pm_contact.h"
#include "pm_qssec.h"

struct pm_contact_state {
  int ntasks;
  int ndaemons;
  pm_node *nodes;
  int *entry;          // per contact position k: its daemon entry
  // Per daemon entry (num_masters of them).  Entries outside this contact
  // hold 1, so that a time-out report names only this contact's daemons.
  int *in_contact;
  int *connected;
  int *sent;
  int *sec_done;
  int *replied;        // per position: answered (or given up after a read error)
  int common_len;      // length of the start block's common part
  int64_t deadline_ms; // monotonic deadline of the waits, -1: no limit
  int budget_s;        // the budget in seconds
  bool qssec;          // the launcher's side of the security exchange runs
  sec_context_t *ctx;  // per daemon entry
  sec_buffer_desc mechs;   // mechanism list
  sec_buffer_desc ctxbuf;  // context buffer
  sec_buffer_desc out2;    // second output buffer
  char *ctx_payload;       // our copy of the last received context buffer
  pollfd *pfd;             // per position
};

// Host name and task id of daemon entry e.
const char *pm_contact_host(const pm_contact_state *st, int e);
int pm_contact_taskid(int e);

// Phases; each returns 0 to go on, else the contact's result.
int pm_contact_connect(pm_contact_state *st);
int pm_contact_options(pm_contact_state *st);
int pm_contact_send(pm_contact_state *st);
int pm_contact_reply(pm_contact_state *st);
// The window phase (switch windows): lists in, global window table out.
int pm_contact_windows(pm_contact_state *st);

// One message from a daemon; data is the caller's to free.
struct pm_reply {
  char *data = nullptr;
  int len = 0, type = 0, srce = 0, dest = 0;
};
// Reads the next message of position k.  1: the message is in msg; 0: the
// read failed, the stream cannot be trusted, and k counts as answered with an
// error (*left counted down, the contact's status raised); -1: the contact
// ends (a lost connection or termination).
int pm_contact_read_reply(pm_contact_state *st, int k, int *left, pm_reply *msg);
// Reads one message from every daemon that has not replied yet, as each
// becomes readable, until *left is 0: read_one(k) reads position k, marks it
// replied and counts *left down, or returns non-zero to end the contact.
// Time-out, termination and a failed wait give -1 with their report.
int pm_contact_await_replies(pm_contact_state *st, const int *left,
                             const std::function<int(int k)> &read_one);
// Waits for n descriptors within the budget; poll's result.
int pm_contact_poll(pm_contact_state *st, pollfd *fds, int n);
// Bounds the next read or write on fd by the time left of the budget.
void pm_contact_io_limit(const pm_contact_state *st, int fd);
// Prints the time-out report with flags per daemon entry.
void pm_contact_report(const pm_contact_state *st, int code, const int *flags);
// Raises max_err to at least v.
inline void pm_contact_raise(int v) {
  if (v > max_err) max_err = v;
}

// The security exchange (sec_meth 1 in the launcher).
int pm_contact_sec_start(pm_contact_state *st);
int pm_contact_sec_send_mechs(pm_contact_state *st, int e);
// Handles a received SSM_SEC_MECHS, SSM_SEC_CONTEXT or SSM_SEC_DONE of daemon
// entry e; takes over data.  0 to go on, -1 to end the contact.
int pm_contact_sec_reply(pm_contact_state *st, int e, int type, char *data, int len);
void pm_contact_sec_end(pm_contact_state *st);
