// Response counters: requests that every live task (or every active daemon)
// must make before the launcher answers.  The barriers and their release
// messages, the connect data, the acknowledgements of forwarded signals,
// the heartbeat watch and the job-wide termination request.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "pm_common.h"
#include "pm_common_options.h"
#include "pm_respond.h"

// Collects requests from tasks and daemons and answers them once every live participant has made
// one. A task request is counted against state_mask; when it completes a cycle, release picks the
// answer for that counter and broadcasts it over the first-level connections. Losing a branch
// shrinks the live set, and pm_recheck_barriers then releases the barriers the remaining tasks had
// already reached. Heartbeats and the termination request use the same daemon tables.
// pm_counters_begin has to run before connect requests and pulses, because it allocates the arrays
// they write to.
ResponseCounter flush_r, sync_r, exit_r, connect_r, finalizeReq_r, exited_r, ack_r, chkptDone_r;
int pm_lost_unreported = 0;

namespace {

// Holds -1 for a task whose daemon or branch index is out of range, so such a task matches no
// first-level entry.
int *branch_of = nullptr;        // per task: first-level entry of its branch
int branch_tasks = 0;
int *response_pulse = nullptr;   // per daemon index
time_t *response_pulse_time = nullptr;
// down_nodes[t] owns a list of down_count[t] task ids, or is null when task t named none.
int *down_count = nullptr;       // per task: connect data
int **down_nodes = nullptr;

const char RELEASE_5[] = "5\n";

bool in_range(int i, int n) { return i >= 0 && i < n; }

int count_live(const int live[], int count) {
  int n = 0;
  for (int i = 0; i < count; ++i)
    if (live[i]) ++n;
  return n;
}

// Empties the lists but keeps the two outer arrays, so another connect cycle can start in the same
// step. The null tests let it run before the arrays exist.
void free_connect_data() {
  if (down_nodes != nullptr)
    for (int t = 0; t < branch_tasks; ++t) free(down_nodes[t]);
  if (down_count != nullptr) memset(down_count, 0, sizeof(int) * static_cast<size_t>(branch_tasks));
  if (down_nodes != nullptr) memset(down_nodes, 0, sizeof(int *) * static_cast<size_t>(branch_tasks));
}

// The 80-byte release text "5\n" padded with NUL bytes.
int broadcast_release_80() {
  char text[SSM_IO_RELEASE_PAYLOAD] = {};
  memcpy(text, RELEASE_5, 2);
  return pm_respond_broadcast(text, SSM_IO_RELEASE_PAYLOAD, SSM_IO_CMD);
}

// Runs the release action of a completed task counter.
int release(ResponseCounter *c, int task) {
  // The action is chosen by the counter's address, and callers have already closed the cycle. task
  // only feeds message 601 and is -1 when a recheck, not a request, caused the release.
  if (c == &flush_r) {
    broadcast_release_80();
    pm_flush_all(PM_STREAM_STDOUT);
    return 0;
  }
  if (c == &sync_r) {
    if (pm_respond_broadcast(RELEASE_5, 2, SSM_ACK) != 0) {
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 601, task);
      return 1;
    }
    return 0;
  }
  if (c == &exit_r) {
    if (broadcast_release_80() != 0) {
      // Cleanup comes before the message, so the step's buffered output is ended before the error
      // text appears.
      pm_respond_cleanup(mp_procs);
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 590);
      return 1;
    }
    return 0;
  }
  if (c == &connect_r) {
    // The report reads the lists, so it must precede free_connect_data. The lists are freed before
    // rc is tested, which drops them on success and on failure alike.
    analyze_connect_data();
    int rc = pm_respond_broadcast(nullptr, 0, SSM_ACK);
    free_connect_data();
    if (rc != 0) {
      pm_respond_cleanup(mp_procs);
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 138, "connect");
      return 1;
    }
    return 0;
  }
  if (c == &finalizeReq_r) {
    if (pm_respond_broadcast(nullptr, 0, SSM_FINALIZE_DONE) != 0) {
      pm_respond_cleanup(mp_procs);
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 138, "finalize");
      return 1;
    }
  }
  return 0;
}

// Parses "n id id ..." of the connect data.  Counts that do not match the
// ids present, and ids outside the job, are cut off.
void store_connect_data(int task, const char *payload, int len) {
  // The payload is not assumed to end in NUL; strtol needs the extra byte to stop at.
  char *text = static_cast<char *>(PM_MALLOC(static_cast<size_t>(len) + 1));
  if (len > 0) memcpy(text, payload, static_cast<size_t>(len));
  text[len] = '\0';
  char *p = text, *end = nullptr;
  long n = strtol(p, &end, 10);
  if (end == p || n < 0) n = 0;
  // Capping the announced count bounds the allocation below, whatever number the task sent.
  if (n > mp_procs) n = mp_procs;
  p = end;
  int *ids = n > 0 ? static_cast<int *>(PM_MALLOC(sizeof(int) * static_cast<size_t>(n))) : nullptr;
  int got = 0;
  // An id outside the job is skipped without using up the count. With mp_procs 4, "3 1 9 2" keeps
  // 1, drops 9, keeps 2, then finds no more digits and ends with got 2.
  while (got < n) {
    long id = strtol(p, &end, 10);
    if (end == p) break;
    p = end;
    if (id >= 0 && id < mp_procs) ids[got++] = static_cast<int>(id);
  }
  if (got != n) _sayDebug_noX(1, "connect data of task %d: %ld ids announced, %d valid", task, n, got);
  // A repeated connect request replaces the task's earlier list, so the old one is released first.
  free(down_nodes[task]);
  down_nodes[task] = ids;
  down_count[task] = got;
  free(text);
}

// The entries of the heartbeat watch: first-level branches that are still
// active and daemons that still serve a live task.
bool watched(int i) {
  const pm_master &m = master_info[i];
  if (!in_range(m.branch, num_masters) || !active[m.branch]) return false;
  for (int k = 0; k < m.count; ++k)
    if (in_range(m.tasks[k], mp_procs) && state_mask[m.tasks[k]]) return true;
  return false;
}

}  // namespace

// ---- counters ------------------------------------------------------------------
int pm_reset(ResponseCounter *c, const int live[], int count) {
  // flags has room for PM_MAX_TASKS entries; the clamp keeps both the count and the memset inside
  // it.
  if (count > PM_MAX_TASKS) count = PM_MAX_TASKS;
  c->expected = count_live(live, count);
  memset(c->flags, 0, sizeof(int32_t) * static_cast<size_t>(count > 0 ? count : 0));
  c->received = 0;
  c->value = PM_NO_VALUE;
  return 0;
}

// Returns -1 for an ignored or repeated index, the number received so far while the cycle is open,
// and 0 when this call completes it. Unlike pm_count_request, 0 here means complete.
int pm_error_update(ResponseCounter *c, int count, const int live[], int index) {
  if (!in_range(index, count) || index >= PM_MAX_TASKS || !live[index]) return -1;
  if (c->received == 0) pm_reset(c, live, count);
  if (c->flags[index]) return -1;
  c->flags[index] = 1;
  if (++c->received < c->expected) return c->received;
  c->received = 0;
  return 0;
}

// With three live tasks, requests from 0, 0, 1 and 2 return 0, 0, 0 and 1: the repeat sets no new
// flag and is not counted.
int pm_count_request(ResponseCounter *c, const int live[], int count, int index) {
  if (!in_range(index, count) || index >= PM_MAX_TASKS || !live[index]) return -1;
  // A cycle starts with its first request, which clears the old flags and fixes expected from the
  // entries live at that moment. Later losses do not lower expected.
  if (c->received == 0) pm_reset(c, live, count);
  if (!c->flags[index]) {
    c->flags[index] = 1;
    ++c->received;
  }
  if (c->received < c->expected) return 0;
  c->received = 0;
  return 1;
}

// Looks at flags instead of comparing received with expected, since expected may still include
// tasks that have ended. If 0, 1 and 2 of four tasks asked and 3 is then lost, received stays 3 of
// 4 but the answer is 1.
int pm_all_live_answered(const ResponseCounter *c, const int live[], int count) {
  // Flags stay set after a cycle closes, so without this test a finished barrier would seem
  // complete again.
  if (c->received == 0) return 0;
  for (int i = 0; i < count && i < PM_MAX_TASKS; ++i)
    if (live[i] && !c->flags[i]) return 0;
  return 1;
}

// ---- per-step tables -----------------------------------------------------------------
void pm_counters_begin(int count) {
  // Frees the tables of a previous step before new ones are allocated.
  pm_counters_end();
  branch_tasks = count;
  branch_of = static_cast<int *>(PM_MALLOC(sizeof(int) * static_cast<size_t>(count > 0 ? count : 1)));
  for (int t = 0; t < count; ++t) {
    int d = nodes[t].daemon;
    int b = in_range(d, num_masters) ? master_info[d].branch : -1;
    branch_of[t] = in_range(b, num_masters) ? b : -1;
  }
  int n = num_masters > 0 ? num_masters : 1;
  response_pulse = static_cast<int *>(PM_CALLOC(static_cast<size_t>(n), sizeof(int)));
  response_pulse_time = static_cast<time_t *>(PM_CALLOC(static_cast<size_t>(n), sizeof(time_t)));
  time_t now = time(nullptr);
  // Starting the clocks now measures a daemon that has not pulsed yet from the start of the step,
  // not from time zero.
  for (int i = 0; i < num_masters; ++i) response_pulse_time[i] = now;
  down_count = static_cast<int *>(PM_CALLOC(static_cast<size_t>(count > 0 ? count : 1), sizeof(int)));
  down_nodes = static_cast<int **>(PM_CALLOC(static_cast<size_t>(count > 0 ? count : 1), sizeof(int *)));
  for (ResponseCounter *c : {&flush_r, &sync_r, &exit_r, &connect_r, &finalizeReq_r, &exited_r})
    pm_reset(c, state_mask, count);
  // These two counters are indexed by daemon entry and follow active, while the ones above are
  // indexed by task and follow state_mask.
  pm_reset(&ack_r, active, num_masters);
  pm_reset(&chkptDone_r, active, num_masters);
  pm_lost_unreported = 0;
}

void pm_counters_end(void) {
  // Must come first, as it walks down_nodes using branch_tasks. The null pointers and zero count
  // set below make a second call harmless.
  free_connect_data();
  free(down_nodes);
  free(down_count);
  free(branch_of);
  free(response_pulse);
  free(response_pulse_time);
  down_nodes = nullptr;
  down_count = nullptr;
  branch_of = nullptr;
  response_pulse = nullptr;
  response_pulse_time = nullptr;
  branch_tasks = 0;
}

int pm_branch_of_task(int t) {
  if (branch_of == nullptr || !in_range(t, branch_tasks)) return -1;
  return branch_of[t];
}

int pm_branch_has_live(int e) {
  for (int t = 0; t < branch_tasks; ++t)
    if (branch_of[t] == e && state_mask[t]) return 1;
  return 0;
}

int pm_respond_broadcast(const void *data, int len, int type) {
  int result = 0;
  for (int k = 0; k < pm_first_level_count(); ++k) {
    int e = pm_first_level_daemon(k);
    if (!in_range(e, num_masters) || !active[e] || !pm_branch_has_live(e)) continue;
    int rc = pm_SSM_write(master_info[e].fd, data, len, type, SSM_HOME_NODE, SSM_BROADCAST);
    if (rc == EPIPE) {
      // The connection's end of file follows; the run loop counts its tasks then.
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 565, master_info[e].taskid);
      pm_respond_error_reported();
      continue;
    }
    // The first failure is remembered, but the loop goes on so the other branches still get the
    // message.
    if (rc != 0 && result == 0) result = rc;
  }
  return result;
}

int pm_mark_branch_lost(int e) {
  int unreported = 0;
  // Clearing active takes the branch out of later broadcasts and out of the heartbeat watch.
  active[e] = 0;
  for (int t = 0; t < branch_tasks; ++t) {
    if (branch_of[t] != e) continue;
    if (state_mask[t]) {
      ++unreported;
      // Has to happen while state_mask[t] is still set, because pm_error_update ignores entries
      // that are not live. A second call for the same branch therefore counts nothing.
      pm_error_update(&exited_r, mp_procs, state_mask, t);
    }
    state_mask[t] = 0;
    state[t] = 6;
  }
  if (unreported > 0) pm_lost_unreported = 1;
  return unreported;
}

// ---- barriers and requests ------------------------------------------------------------
int pm_barrier_request(ResponseCounter *c, int task, int type) {
  _sayDebug_noX(2, "barrier request type %d from task %d", type, task);
  if (pm_count_request(c, state_mask, mp_procs, task) != 1) return 0;
  return release(c, task);
}

// The task is checked before its data is stored, because the number indexes down_nodes. Storing
// precedes counting, since the request that completes the barrier analyses all lists at once.
int pm_connect_request(int task, const char *payload, int len) {
  if (!in_range(task, mp_procs) || !state_mask[task]) return 0;
  store_connect_data(task, payload, len);
  return pm_barrier_request(&connect_r, task, SSM_CONNECT);
}

int pm_recheck_barriers(void) {
  for (ResponseCounter *c : {&flush_r, &sync_r, &exit_r, &connect_r, &finalizeReq_r}) {
    if (!pm_all_live_answered(c, state_mask, mp_procs)) continue;
    // Closes the cycle by hand, as pm_count_request would have done, so the same barrier is not
    // released twice.
    c->received = 0;
    int rc = release(c, -1);
    if (rc != 0) return rc;
  }
  return 0;
}

void analyze_connect_data(void) {
  _sayMessage_noX(MSG_INFO, jobrun_cat, 426);
  _sayDebug_noX(2, "<C O N N E C T   D A T A>");
  _sayDebug_noX(2, "Task\tDown Count\tNodes");
  _sayDebug_noX(2, "====\t==========\t=====");
  bool any = false;
  // named[id] counts how often an id was listed. If task 0 lists 2 and 3 and task 1 lists 2,
  // named[2] is 2 and named[3] is 1, so only task 2 is printed; ties are all printed.
  int *named = static_cast<int *>(PM_CALLOC(static_cast<size_t>(branch_tasks > 0 ? branch_tasks : 1), sizeof(int)));
  for (int t = 0; t < branch_tasks; ++t) {
    char *ids = nullptr;
    int size = 0, len = 0;
    strappend(&ids, &size, &len, "");
    for (int k = 0; k < down_count[t]; ++k) {
      char one[16];
      snprintf(one, sizeof one, "%d ", down_nodes[t][k]);
      strappend(&ids, &size, &len, one);
      ++named[down_nodes[t][k]];
    }
    if (down_count[t] > 0) any = true;
    _sayDebug_noX(2, "%d\t%d\t\t%s", t, down_count[t], ids != nullptr ? ids : "");
    free(ids);
  }
  _sayDebug_noX(2, "<E N D   O F   C O N N E C T   D A T A>");
  if (any) {
    int most = 0;
    for (int t = 0; t < branch_tasks; ++t)
      if (named[t] > most) most = named[t];
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 139, branch_tasks);
    for (int t = 0; t < branch_tasks; ++t)
      if (named[t] == most) _sayMessage_noX(MSG_PLAIN, jobrun_cat, 555, t, nodes[t].name);
  }
  free(named);
}

// ---- acknowledgements ------------------------------------------------------------------
int pm_ack_received(int entry, const char *payload, int len) {
  // Acknowledgements before the last one only set a flag. The one that completes the cycle acts on
  // signal_sent, and its payload supplies the text for message 592.
  if (pm_count_request(&ack_r, active, num_masters, entry) != 1) return 0;
  _sayDebug_noX(1, "all daemons acknowledged signal %d", static_cast<int>(signal_sent));
  switch (signal_sent) {
    case 1:
    case 3:
    case 9:
    case 15:
    case -2:
      signal_sent = -1;
      break;
    case 19: {
      signal_sent = -1;
      // The extra zeroed byte keeps the text terminated even when the payload fills the whole
      // length.
      char text[SSM_ACK_PAYLOAD + 1] = {};
      if (len > 0) memcpy(text, payload, static_cast<size_t>(len < SSM_ACK_PAYLOAD ? len : SSM_ACK_PAYLOAD));
      _sayMessage_noX(MSG_ATTENTION, jobrun_cat, 592, text);
      sigset_t cont;
      sigemptyset(&cont);
      sigaddset(&cont, SIGCONT);
      // SIGCONT is unblocked before stopping, so a handler for it can run as soon as the launcher
      // is resumed.
      sigprocmask(SIG_UNBLOCK, &cont, nullptr);
      mp_waiting_for_stop = 0;
      // The process halts here until it is continued, so signal_sent and mp_waiting_for_stop are
      // cleared beforehand.
      raise(SIGSTOP);
      break;
    }
    case -1:
      break;
    default:
      _sayMessage_noX(MSG_ATTENTION, jobrun_cat, 593, static_cast<int>(signal_sent));
      signal_sent = -1;
  }
  return 0;
}

// ---- heartbeat --------------------------------------------------------------------------
int pm_pulse_received(int entry, int srce) {
  int i = entry;
  // With one hop the connection itself identifies the daemon. With more, pulses arrive through a
  // branch, so the sender is found from its task number and the reply goes back over that branch's
  // connection.
  if (mp_hops > 1) {
    if (!in_range(srce, mp_procs) || !in_range(nodes[srce].daemon, num_masters)) {
      _sayDebug_noX(1, "pulse from unknown daemon task %d ignored", srce);
      return 0;
    }
    i = nodes[srce].daemon;
  }
  if (!in_range(i, num_masters)) return 0;
  response_pulse_time[i] = time(nullptr);
  _sayDebug_noX(4, "pulse from daemon %d", i);
  int conn = mp_hops > 1 ? master_info[i].branch : entry;
  if (in_range(conn, num_masters)) {
    if (pm_SSM_write(master_info[conn].fd, nullptr, 0, SSM_PULSE, SSM_HOME_NODE, master_info[i].taskid) != 0) {
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 791, nodes[master_info[i].taskid].name);
      pm_respond_error_reported();
    }
  }
  // A pulse lifts the sender to the highest count of all daemons. With counts 7, 4 and 6, a pulse
  // from the second makes it 5 and then 7, so one pulse makes up for earlier missed ones.
  int high = ++response_pulse[i];
  for (int k = 0; k < num_masters; ++k)
    if (response_pulse[k] > high) high = response_pulse[k];
  response_pulse[i] = high;
  _sayDebug_noX(4, "pulse count of daemon %d is %d", i, high);
  return pm_check_status() == 1 ? 0 : 1;
}

// Returns 1 while no watched daemon is overdue, otherwise 0. A daemon is overdue only if it is
// more than two pulses behind the leader and has also been silent for at least three pulse
// intervals.
int pm_check_status(void) {
  if (response_pulse == nullptr) return 1;
  bool first = true;
  int pmin = 0, pmax = 0;
  for (int i = 0; i < num_masters; ++i) {
    if (!watched(i)) continue;
    if (first || response_pulse[i] < pmin) pmin = response_pulse[i];
    if (first || response_pulse[i] > pmax) pmax = response_pulse[i];
    first = false;
  }
  // first is still true when nothing is watched; there is then no range to compare.
  if (first || pmax - pmin <= 2) return 1;
  _sayDebug_noX(1, "checking pulse status");
  int result = 1;
  time_t now = time(nullptr);
  for (int i = 0; i < num_masters; ++i) {
    // With a leader at 10, a count of 8 passes and 7 goes on to the time test. If mp_pulse is 60,
    // 179 seconds of silence is tolerated and 180 is reported.
    if (!watched(i) || response_pulse[i] >= pmax - 2) continue;
    if (static_cast<int64_t>(now - response_pulse_time[i]) < 3 * static_cast<int64_t>(mp_pulse)) continue;
    _sayDebug_noX(1, "daemon %d: %d pulses, the leader %d", i, response_pulse[i], pmax);
    _sayDebug_noX(1, "daemon %d: last pulse %ld seconds ago", i, static_cast<long>(now - response_pulse_time[i]));
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 792, nodes[master_info[i].taskid].name);
    // The loop continues, so each overdue daemon gets its own message.
    result = 0;
  }
  return result;
}

// ---- termination ------------------------------------------------------------------------
namespace {
// Tests state, not state_mask: a task that is no longer live still counts unless its state is -1.
bool serves_running(int e) {
  for (int t = 0; t < branch_tasks; ++t)
    if (branch_of[t] == e && state[t] != -1) return true;
  return false;
}
}  // namespace

int pm_shutdown_job(void) {
  static const char text[] = "15\n";
  int rc = 0;
  for (int e = 0; e < num_masters; ++e) {
    if (!active[e] || !serves_running(e)) continue;
    const pm_master &m = master_info[e];
    _sayDebug_noX(1, "sending termination to daemon of task %d", m.taskid);
    // Non-blocking mode lasts only for this write, so a full connection yields an error instead of
    // holding up termination of the other branches. The old flags are restored afterwards.
    int flags = fcntl(m.fd, F_GETFL);
    if (flags >= 0) fcntl(m.fd, F_SETFL, flags | O_NONBLOCK);
    rc = pm_SSM_write(m.fd, text, 3, SSM_SIG_NOACK, SSM_HOME_NODE, m.taskid);
    if (flags >= 0) fcntl(m.fd, F_SETFL, flags);
    if (rc == 0) continue;
    // A daemon that cannot be told to terminate is given up: its tasks are counted as exited, and
    // the loop moves on to the next entry.
    pm_mark_branch_lost(e);
    if (rc == EAGAIN || rc == EPIPE)
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 184, m.taskid);
    else
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 170);
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 551, strerror(rc));
    pm_respond_error_reported();
  }
  return rc;
}
