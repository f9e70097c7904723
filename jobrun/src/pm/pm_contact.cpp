// The contact driver: the time budget, the reset of the tables, the phases
// in their order and the release of the start block at the end.
#include <sys/time.h>
#include <time.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "pm_common.h"
#include "pm_common_options.h"
#include "pm_contact_phases.h"
#include "pm_contact_security.h"

namespace {

// Runs one contact from start to end. pm_contact builds a pm_contact_state, has tables_usable
// check the daemon tables against it, resets the shared socket tables and hands the state to
// run_phases, whose first non-zero phase result ends the contact. The deadline starts only once
// the connections and the security start are done; pm_contact_poll and pm_contact_io_limit then
// turn it into limits for single waits. free_state runs last on success and failure alike.
int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A daemon table that the contact can use: every position names a distinct
// entry whose task id and served tasks lie inside the task table.
bool tables_usable(pm_contact_state *st) {
  if (master_info == nullptr || st->ndaemons > num_masters || st->nodes == nullptr) return false;
  if (mp_hops > 1 && tMap == nullptr) return false;
  if (bptr == nullptr) return false;
  for (int k = 0; k < st->ndaemons; ++k) {
    int e = pm_first_level_daemon(k);
    // in_contact doubles as the set of entries already seen, so a repeated entry is refused before
    // two positions could share one descriptor and one set of flags.
    if (e < 0 || e >= num_masters || st->in_contact[e]) return false;
    const pm_master &m = master_info[e];
    // The task id later indexes the node table and the served tasks index sockfd, both without
    // further checks.
    if (m.taskid < 0 || m.taskid >= st->ntasks || m.count < 0 || (m.count > 0 && m.tasks == nullptr)) return false;
    for (int i = 0; i < m.count; ++i)
      if (m.tasks[i] < 0 || m.tasks[i] >= st->ntasks) return false;
    st->entry[k] = e;
    st->in_contact[e] = 1;
  }
  return true;
}

// Per-contact tables; flags of entries outside the contact stay 1.
void alloc_state(pm_contact_state *st, int ntasks, int ndaemons, pm_node *nodes) {
  memset(st, 0, sizeof *st);
  st->ntasks = ntasks;
  st->ndaemons = ndaemons;
  st->nodes = nodes;
  // At least one element is requested even when a count is zero.
  size_t ne = static_cast<size_t>(num_masters > 0 ? num_masters : 1);
  size_t nk = static_cast<size_t>(ndaemons > 0 ? ndaemons : 1);
  st->entry = static_cast<int *>(PM_CALLOC(nk, sizeof(int)));
  st->replied = static_cast<int *>(PM_CALLOC(nk, sizeof(int)));
  st->pfd = static_cast<pollfd *>(PM_CALLOC(nk, sizeof(pollfd)));
  st->in_contact = static_cast<int *>(PM_CALLOC(ne, sizeof(int)));
  st->connected = static_cast<int *>(PM_CALLOC(ne, sizeof(int)));
  st->sent = static_cast<int *>(PM_CALLOC(ne, sizeof(int)));
  st->sec_done = static_cast<int *>(PM_CALLOC(ne, sizeof(int)));
  st->ctx = static_cast<sec_context_t *>(PM_CALLOC(ne, sizeof(sec_context_t)));
  // Zero would read as a deadline long past, so "no limit" needs its own value.
  st->deadline_ms = -1;
}

// Needs in_contact as tables_usable filled it. With four entries and a contact of 0 and 2, entries
// 1 and 3 get the 1s.
void mark_outside(pm_contact_state *st) {
  for (int e = 0; e < num_masters; ++e) {
    if (st->in_contact[e]) continue;
    st->connected[e] = st->sent[e] = st->sec_done[e] = 1;
  }
}

// Reset: no task connected, no daemon active.
void reset_tables(pm_contact_state *st) {
  if (sockfd == nullptr) sockfd = static_cast<int *>(PM_CALLOC(static_cast<size_t>(st->ntasks), sizeof(int)));
  if (active == nullptr)
    active = static_cast<int *>(PM_CALLOC(static_cast<size_t>(num_masters > 0 ? num_masters : 1), sizeof(int)));
  // 0 is a valid descriptor, so "not connected" has to be -1.
  for (int t = 0; t < st->ntasks; ++t) sockfd[t] = -1;
  for (int e = 0; e < num_masters; ++e) active[e] = 0;
}

void free_state(pm_contact_state *st) {
  // Reads and writes on the connections are no longer bounded by the budget.
  timeval none{0, 0};
  for (int k = 0; k < st->ndaemons && master_info != nullptr; ++k) {
    // After a failed table check, entry[k] may still be its initial 0; in_contact tells whether it
    // was really assigned.
    int fd = st->entry != nullptr && st->in_contact[st->entry[k]] ? master_info[st->entry[k]].fd : -1;
    if (fd < 0 || st->deadline_ms < 0) continue;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  }
  free(st->entry);
  free(st->replied);
  free(st->pfd);
  free(st->in_contact);
  free(st->connected);
  free(st->sent);
  free(st->sec_done);
  free(st->ctx);
  free(st->ctx_payload);
  memset(st, 0, sizeof *st);
}

// What the end of a complete contact releases.
void release_start_block() {
  free(env_buf);
  // The null pointer also makes a later pm_contact compute a common length of 0.
  env_buf = nullptr;
  env_bsize = env_strlen = 0;
  free(rstate_bsize);
  free(rstate_blen);
  rstate_bsize = rstate_blen = nullptr;
  free(io_task_list);
  io_task_list = nullptr;
}

int run_phases(pm_contact_state *st) {
  int rc = pm_contact_connect(st);
  if (rc != 0) return rc;
  // A refused connection does not stop the connect phase: it sets max_err to 1 and the remaining
  // daemons are still tried. pm_contact_options returns a positive max_err, so the contact ends
  // here, before anything is sent.
  if ((rc = pm_contact_options(st)) != 0) return rc;
  for (int k = 0; k < st->ndaemons; ++k) {
    int e = st->entry[k];
    st->sent[e] = 0;
    _sayDebug_noX(1, "Socket file descriptor for %s %d (%s) is %d ", "master", master_info[e].taskid,
                  pm_contact_host(st, e), master_info[e].fd);
  }
  const char *gang = pm_contact_getenv("GANG_SCHEDULER");
  bool unlimited = gang != nullptr && strcmp(gang, "enabled") == 0;
  if (unlimited) _sayDebug_noX(1, "pm_contact(): Preemption enabled, ignoring timeout");
  if (st->qssec && (rc = pm_contact_sec_start(st)) != 0) return rc;

  // Widened before the multiplication, since a budget of INT_MAX seconds would overflow an int in
  // milliseconds.
  st->deadline_ms = unlimited ? -1 : now_ms() + static_cast<int64_t>(st->budget_s) * 1000;
  if ((rc = pm_contact_send(st)) != 0) return rc;
  if ((rc = pm_contact_reply(st)) != 0) return rc;
  if (load_wtab && (rc = pm_contact_windows(st)) != 0) return rc;

  if (st->qssec) pm_contact_sec_end(st);
  release_start_block();
  // A termination signal that arrives too late for any wait to notice still turns a finished
  // contact into -1.
  if (pm_terminate) {
    pm_contact_report(st, 8, active);
    return -1;
  }
  _sayDebug_noX(1, "Leaving pm_contact, jobid is %d", jobid);
  return max_err;
}

}  // namespace

// "90s" gives 90; "abc", "0" and "-5" give the default; a number too large for an int gives
// INT_MAX.
int pm_contact_timeout_seconds() {
  const char *v = pm_contact_getenv("MP_TIMEOUT");
  if (v == nullptr) return PM_CONTACT_DEFAULT_TIMEOUT;
  char *end = nullptr;
  errno = 0;
  long n = strtol(v, &end, 10);
  if (end == v || n < 1) return PM_CONTACT_DEFAULT_TIMEOUT;
  if (errno == ERANGE || n > INT_MAX) return INT_MAX;
  return static_cast<int>(n);
}

const char *pm_contact_host(const pm_contact_state *st, int e) { return st->nodes[master_info[e].taskid].name; }

int pm_contact_taskid(int e) { return master_info[e].taskid; }

int pm_contact_poll(pm_contact_state *st, pollfd *fds, int n) {
  int timeout = -1;
  if (st->deadline_ms >= 0) {
    int64_t left = st->deadline_ms - now_ms();
    // A passed deadline gives 0, so poll still reports descriptors that are ready but does not
    // block.
    timeout = left <= 0 ? 0 : (left > INT_MAX ? INT_MAX : static_cast<int>(left));
  }
  if (pm_contact_wake_fd < 0 || pm_contact_wake == nullptr) return poll(fds, static_cast<nfds_t>(n), timeout);
  // The wake descriptor rides in a last slot; when only it woke the wait,
  // the caller sees an interrupted wait.
  pollfd *all = static_cast<pollfd *>(PM_CALLOC(static_cast<size_t>(n) + 1, sizeof(pollfd)));
  memcpy(all, fds, sizeof(pollfd) * static_cast<size_t>(n));
  all[n] = {pm_contact_wake_fd, POLLIN, 0};
  int rc = poll(all, static_cast<nfds_t>(n) + 1, timeout);
  // Saved because the free and the wake routine below may change errno.
  int err = errno;
  for (int i = 0; i < n; ++i) fds[i].revents = all[i].revents;
  bool woke = rc > 0 && all[n].revents != 0;
  free(all);
  if (woke || (rc < 0 && err == EINTR)) pm_contact_wake();
  // The wake slot is taken out of the count: 2 becomes 1 daemon ready, while 1 becomes -1 with
  // EINTR.
  if (woke && --rc == 0) {
    rc = -1;
    err = EINTR;
  }
  errno = err;
  return rc;
}

// Does nothing without a deadline. With 2500 ms left, the limit is 2 s and 500000 us; it applies
// to each later call on fd until set again, so callers renew it as the budget shrinks.
void pm_contact_io_limit(const pm_contact_state *st, int fd) {
  if (st->deadline_ms < 0) return;
  int64_t left = st->deadline_ms - now_ms();
  if (left < 1) left = 1;  // a zero time value would mean no limit
  timeval tv{static_cast<time_t>(left / 1000), static_cast<suseconds_t>((left % 1000) * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void pm_contact_report(const pm_contact_state *st, int code, const int *flags) {
  int n = num_masters > 0 ? num_masters : 1;
  int *r = static_cast<int *>(PM_CALLOC(static_cast<size_t>(n), sizeof(int)));
  // pm_timeout names entries whose flag is 0. The caller's flags may be a table such as active,
  // which mark_outside does not touch, so outside entries are masked here.
  for (int e = 0; e < num_masters; ++e) r[e] = st->in_contact[e] ? flags[e] : 1;
  pm_timeout(code, st->ntasks, r, st->nodes);
  free(r);
}

int pm_contact(int ntasks, int ndaemons, pm_node *nodes) {
  // With no daemons to reach, the start block is still released, as after a complete contact.
  if (ndaemons <= 0) {
    release_start_block();
    return max_err;
  }
  pm_contact_state st;
  alloc_state(&st, ntasks, ndaemons, nodes);
  st.budget_s = pm_contact_timeout_seconds();
  if (!tables_usable(&st)) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 551, "pm_contact: the daemon table does not match the task table\n");
    free_state(&st);
    return -1;
  }
  mark_outside(&st);
  reset_tables(&st);
  // Taken before the phases, because release_start_block clears env_strlen.
  st.common_len = env_buf != nullptr ? env_strlen : 0;
  st.qssec = sec_meth == SEC_METH_QSSEC;
  int rc = run_phases(&st);
  free_state(&st);
  return rc;
}
