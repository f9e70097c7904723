// The window phase of a contact: every daemon reserves switch windows for
// its tasks and sends their list; the lists go into the task table, the
// network ids must agree, and the global window table goes back to every
// daemon, which loads its window tables from it.
#include "pm_contact_windows.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pm_common.h"
#include "pm_contact_phases.h"

// Gathers a window list from the daemons of the contact, stores it in the task table, then
// serializes that table in binary and broadcasts it. pm_contact_windows drives the steps: for a
// message, read_daemon hands a list to take_list, which parses it, compares its network ids and
// only then stores it. Task 0's slot counts fix the layout of both the incoming text and the
// outgoing table, so they are computed once and carried in phase. The flags and ids below outlive
// one contact, so later lists in the process are held against the same first ids.
int mnetset = 0, lnetset = 0;
int64_t mpinet = 0, qmsgnet = 0;

namespace {

// ---- reading a window list ----------------------------------------------------------
// The tokens of a list, each ended by one blank (the last may end the text).
struct list_reader {
  // p is the next unread byte and end is one past the last. The text is borrowed and needs no NUL.
  const char *p, *end;
  // The next token into out (size bytes); false when none is left, it is
  // empty or it does not fit.
  bool token(char *out, size_t size) {
    if (p >= end) return false;
    const char *blank = static_cast<const char *>(memchr(p, ' ', static_cast<size_t>(end - p)));
    const char *stop = blank != nullptr ? blank : end;
    size_t n = static_cast<size_t>(stop - p);
    // Two blanks in a row give an empty token. A long token is refused, not cut, because the NUL
    // needs a byte too: with size 32, 31 characters fit.
    if (n == 0 || n >= size) return false;
    memcpy(out, p, n);
    out[n] = '\0';
    // With or without a final blank p lands on end, so "5 7" and "5 7 " both pass the caller's
    // test for leftover text.
    p = blank != nullptr ? blank + 1 : end;
    return true;
  }
  bool number(long long lo, long long hi, long long *v) {
    char text[32];
    if (!token(text, sizeof text)) return false;
    char *stop = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // refuse a good number.
    errno = 0;
    long long n = strtoll(text, &stop, 10);
    // The stop test refuses "12x". ERANGE needs its own test because an overflowing value is
    // clamped to a limit that the full 64-bit range of a network id would accept.
    if (*stop != '\0' || errno == ERANGE || n < lo || n > hi) return false;
    *v = n;
    return true;
  }
};

// A layer without slots takes no tokens and stays zeroed. When a window is refused halfway, the
// array stays in l for the caller to release.
bool read_layer(list_reader *r, int slots, int ntasks, pm_wtab_layer *l) {
  if (slots == 0) return true;
  long long netid = 0;
  if (!r->token(l->device, sizeof l->device) || !r->number(INT64_MIN, INT64_MAX, &netid)) return false;
  l->netid = netid;
  size_t n = static_cast<size_t>(slots) * static_cast<size_t>(ntasks);
  l->windows = static_cast<uint16_t *>(PM_CALLOC(n > 0 ? n : 1, sizeof(uint16_t)));
  for (size_t i = 0; i < n; i++) {
    long long w = 0;
    if (!r->number(0, UINT16_MAX, &w)) return false;
    l->windows[i] = static_cast<uint16_t>(w);
  }
  return true;
}

// ---- the global window table ----------------------------------------------------------
void put_bytes(std::string &t, const void *v, size_t n) { t.append(static_cast<const char *>(v), n); }
// Appends the raw bytes in host byte order without padding. Callers name T explicitly, since it
// fixes the width of the field.
template <typename T>
void put(std::string &t, T v) {
  put_bytes(t, &v, sizeof v);
}

// Writes a length byte, then the name without a NUL; a null adapter gives the single byte 0.
// sizeof does not evaluate its operand, so the bound is valid even when a is null.
void put_name(std::string &t, const adapter *a) {
  const char *name = a != nullptr ? a->device : "";
  size_t n = strnlen(name, sizeof a->device);
  put<uint8_t>(t, static_cast<uint8_t>(n));
  put_bytes(t, name, n);
}

// A slot without an instance yields window 0, so that a task's row keeps its width.
uint16_t window_of(const adapter *ads, int count, int slot) {
  return ads != nullptr && slot < count ? static_cast<uint16_t>(ads[slot].window) : 0;
}

// ---- the phase -------------------------------------------------------------------------
char *payload_text(const char *data, int len) {
  char *t = static_cast<char *>(PM_MALLOC(static_cast<size_t>(len > 0 ? len : 0) + 1));
  if (len > 0) memcpy(t, data, static_cast<size_t>(len));
  t[len > 0 ? len : 0] = '\0';
  return t;
}

bool wtab_debug() { return pm_contact_getenv("MP_S_WTAB_DEBUG") != nullptr; }

std::string debug_part(const char *label, const pm_wtab_layer &l, int n) {
  char head[128];
  snprintf(head, sizeof head, " %s device=%s, %s netid=%lld, %s windows=", label, l.device, label,
           static_cast<long long>(l.netid), label);
  std::string s = head;
  for (int i = 0; i < n; i++) s += std::to_string(l.windows[i]) + ' ';
  return s;
}

// The network id of one layer must be the first one met in the process.
bool netid_agrees(int *set, int64_t *first, int64_t netid) {
  // A separate flag marks the first id as known, so an id of 0 still counts as one. The first id
  // is not replaced: after 7, another 7 agrees and 9 does not.
  if (!*set) {
    *set = 1;
    *first = netid;
    return true;
  }
  return *first == netid;
}

struct phase {
  pm_contact_state *st;
  int mpi_slots, qmsg_slots;
  // left counts the daemons still awaited. bad_list remembers a failure while the other lists are
  // still being read.
  int left;
  bool bad_list;
};

// A window list of daemon position k.  0 to go on, -1 to end the contact.
int take_list(phase *ph, int k, const char *data, int len, int srce, int type) {
  pm_contact_state *st = ph->st;
  int e = st->entry[k];
  const pm_master &m = master_info[e];
  pm_wtab_list l;
  // The task count decides how many tokens are expected: 2 MPI slots, no second layer and 3 tasks
  // need 1 node number, 2 layer fields and 6 windows, 9 in all.
  if (pm_wtab_parse_list(data, len, ph->mpi_slots, ph->qmsg_slots, m.count, &l) != 0) {
    char *text = payload_text(data, len);
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 554, srce, type, text);
    free(text);
    pm_contact_raise(1);
    ph->bad_list = true;
    return 0;
  }
  const char *host = pm_contact_host(st, e);
  // A layer without slots is left out, because its id is only the zero from the parser's memset.
  if ((ph->mpi_slots > 0 && !netid_agrees(&mnetset, &mpinet, l.mpi.netid)) ||
      (ph->qmsg_slots > 0 && !netid_agrees(&lnetset, &qmsgnet, l.qmsg.netid))) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 148, host);
    pm_wtab_list_free(&l);
    return -1;
  }
  if (wtab_debug()) {
    std::string mpi = ph->mpi_slots > 0 ? debug_part("MPI", l.mpi, ph->mpi_slots * m.count) : "";
    std::string qmsg = ph->qmsg_slots > 0 ? debug_part("QMSG", l.qmsg, ph->qmsg_slots * m.count) : "";
    _sayDebug_noX(1, "WTAB info from %s: nodenum=%d,%s%s", host, l.node, mpi.c_str(), qmsg.c_str());
  }
  pm_wtab_store(l, m, st->nodes, ph->mpi_slots, ph->qmsg_slots);
  pm_wtab_list_free(&l);
  // Makes this daemon a receiver of the global table; a daemon whose list was refused stays at 0.
  active[e] = 1;
  return 0;
}

// One message of position k.  0 to go on, -1 to end the contact.
int read_daemon(phase *ph, int k) {
  pm_contact_state *st = ph->st;
  pm_reply msg;
  int rc = pm_contact_read_reply(st, k, &ph->left, &msg);
  if (rc < 0) return -1;
  if (rc == 0) {
    ph->bad_list = true;
    return 0;
  }
  const pm_master &m = master_info[st->entry[k]];
  char *data = msg.data;
  int len = msg.len, type = msg.type, srce = msg.srce;
  int result = 0;
  // Only a list from the expected task counts as the reply, even one that fails to parse. Another
  // message leaves the position unanswered and left unchanged.
  if (srce == m.taskid && len > 0 && type == SSM_WTAB_INFO) {
    result = take_list(ph, k, data, len, srce, type);
    st->replied[k] = 1;
    --ph->left;
  } else {
    // A daemon that fails tells why before it ends: its report is shown as
    // it stands.
    char *text = payload_text(data, len);
    if (type == SSM_ERROR) {
      fprintf(stderr, "%s\n", text);
      fflush(stderr);
    } else {
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 554, srce, type, text);
    }
    free(text);
    pm_contact_raise(1);
  }
  // The message buffer belongs to this function, and both branches have finished with it here.
  free(data);
  return result;
}

int wait_for_lists(phase *ph) {
  return pm_contact_await_replies(ph->st, &ph->left, [ph](int k) { return read_daemon(ph, k); });
}

// Every task needs an adapter instance per window slot.
bool instances_cover_slots(const pm_contact_state *st, int mpi_slots, int qmsg_slots) {
  for (int t = 0; t < st->ntasks; ++t) {
    const pm_node &n = st->nodes[t];
    // Checked up front because pm_wtab_store skips slots beyond a task's instances, and the global
    // table would then silently carry window 0 for them.
    if ((mpi_slots > 0 && (n.mpi_instances < mpi_slots || n.mpi_adapters == nullptr)) ||
        (qmsg_slots > 0 && (n.qmsg_instances < qmsg_slots || n.qmsg_adapters == nullptr))) {
      std::string text = "pm_contact: task " + std::to_string(t) +
                         " has fewer adapter instances than the switch windows of task 0\n";
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 551, text.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

// A null table or a count below 1 gives 0, which switches the layer off in the parser, the store
// and the global table.
void pm_wtab_slots(const pm_node *tbl, int *mpi_slots, int *qmsg_slots) {
  *mpi_slots = tbl != nullptr && tbl[0].mpi_instances > 0 ? tbl[0].mpi_instances : 0;
  *qmsg_slots = tbl != nullptr && tbl[0].qmsg_instances > 0 ? tbl[0].qmsg_instances : 0;
}

bool pm_wtab_refuse_tree(int daemons) {
  if (daemons <= PM_WTAB_MAX_DAEMONS) return false;
  std::string text = "A job with switch windows runs on one level of at most " + std::to_string(PM_WTAB_MAX_DAEMONS) +
                     " daemons; this job needs " + std::to_string(daemons) + ".\n";
  _sayMessage_noX(MSG_ERROR, jobrun_cat, 551, text.c_str());
  return true;
}

int pm_wtab_parse_list(const char *payload, int len, int mpi_slots, int qmsg_slots, int ntasks, pm_wtab_list *out) {
  // Zeroed before the first return, so that pm_wtab_list_free is valid on the result of a failed
  // parse too.
  memset(out, 0, sizeof *out);
  if (payload == nullptr || len <= 0 || ntasks < 0) return -1;
  size_t n = strnlen(payload, static_cast<size_t>(len));
  list_reader r{payload, payload + n};
  long long node = 0;
  // The && chain reads the fields in their text order and stops at the first bad one. The final
  // test refuses surplus tokens.
  bool ok = r.number(INT32_MIN, INT32_MAX, &node) && read_layer(&r, mpi_slots, ntasks, &out->mpi) &&
            read_layer(&r, qmsg_slots, ntasks, &out->qmsg) && r.p == r.end;
  out->node = static_cast<int32_t>(node);
  if (!ok) pm_wtab_list_free(out);
  return ok ? 0 : -1;
}

void pm_wtab_list_free(pm_wtab_list *l) {
  // free accepts null, so an absent layer needs no test, and clearing the pointers makes a second
  // call harmless.
  free(l->mpi.windows);
  free(l->qmsg.windows);
  l->mpi.windows = l->qmsg.windows = nullptr;
}

void pm_wtab_store(const pm_wtab_list &l, const pm_master &m, pm_node *tbl, int mpi_slots, int qmsg_slots) {
  auto store = [&](const pm_wtab_layer &layer, int slots, adapter *ads, int count, int i) {
    for (int s = 0; s < slots && s < count && ads != nullptr; s++) {
      adapter &a = ads[s];
      // i is the task's position in m.tasks, not its number. With 3 tasks, slot 1 of the task at
      // position 2 is element 1 * 3 + 2 = 5.
      a.window = layer.windows[static_cast<size_t>(s) * static_cast<size_t>(m.count) + static_cast<size_t>(i)];
      snprintf(a.device, sizeof a.device, "%s", layer.device);
      a.network_id = layer.netid;
    }
  };
  for (int i = 0; i < m.count; i++) {
    pm_node &n = tbl[m.tasks[i]];
    n.node_number = l.node;
    store(l.mpi, mpi_slots, n.mpi_adapters, n.mpi_instances, i);
    store(l.qmsg, qmsg_slots, n.qmsg_adapters, n.qmsg_instances, i);
  }
}

char *pm_wtab_global_table(const pm_node *tbl, int ndaemons, int mpi_slots, int qmsg_slots, int *len) {
  std::string t;
  for (int k = 0; k < ndaemons; k++) {
    const pm_master &m = master_info[pm_first_level_daemon(k)];
    // The node number and device names are written once per daemon, taken from the entry of its
    // taskid and the first adapter there.
    const pm_node &own = tbl[m.taskid];
    put<int32_t>(t, own.node_number);
    if (mpi_slots > 0) put_name(t, own.mpi_adapters);
    if (qmsg_slots > 0) put_name(t, own.qmsg_adapters);
    put<int16_t>(t, static_cast<int16_t>(m.count));
    for (int i = 0; i < m.count; i++) {
      const pm_node &n = tbl[m.tasks[i]];
      // A daemon with 2 tasks, one MPI slot, no second layer and device "sn0" takes 4 + (1 + 3) +
      // 2 + 2 * (2 + 2) = 18 bytes.
      put<int16_t>(t, static_cast<int16_t>(m.tasks[i]));
      for (int s = 0; s < mpi_slots; s++) put<uint16_t>(t, window_of(n.mpi_adapters, n.mpi_instances, s));
      for (int s = 0; s < qmsg_slots; s++) put<uint16_t>(t, window_of(n.qmsg_adapters, n.qmsg_instances, s));
    }
  }
  *len = static_cast<int>(t.size());
  char *buf = static_cast<char *>(PM_MALLOC(t.size() > 0 ? t.size() : 1));
  memcpy(buf, t.data(), t.size());
  return buf;
}

int pm_contact_windows(pm_contact_state *st) {
  phase ph{st, 0, 0, st->ndaemons, false};
  pm_wtab_slots(st->nodes, &ph.mpi_slots, &ph.qmsg_slots);
  if (!instances_cover_slots(st, ph.mpi_slots, ph.qmsg_slots)) return -1;
  for (int k = 0; k < st->ndaemons; ++k) {
    // Cleared before the wait, because take_list and read_daemon set these marks as lists arrive
    // and the broadcast relies on active.
    active[st->entry[k]] = 0;
    st->replied[k] = 0;
  }
  if (wait_for_lists(&ph) != 0) return -1;
  // A daemon whose list could not be read would load tables without its
  // tasks: the job cannot run.
  if (ph.bad_list) return -1;
  int len = 0;
  char *table = pm_wtab_global_table(st->nodes, st->ndaemons, ph.mpi_slots, ph.qmsg_slots, &len);
  int rc = pm_broadcast_active(active, st->ndaemons, table, len, SSM_WTAB_GLOBAL_INFO);
  free(table);
  if (rc != 0) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 138, "global wtab");
    return -1;
  }
  return 0;
}
