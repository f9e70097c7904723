// Broadcasts to the contacted daemons and the time-out report of the
// contact's waits.
#include <cerrno>

#include "pm_common.h"
#include "pm_contact.h"

namespace {

// Where a message of this type goes: the daemon itself or all its tasks.
bool to_daemon_active(int type) { return type == SSM_CMD_STR || type == SSM_JOBD_EXIT || type == SSM_RESTART_INFO; }

bool ckpt_marked(int taskid) { return qv_dbg_ckpt_jobd != nullptr && qv_dbg_ckpt_jobd[taskid] != 0; }

// Destination of a pm_broadcast message for daemon entry e; false when the
// debugger checkpoint rule skips the daemon.
bool alive_destination(int type, int e, int *dest) {
  int id = master_info[e].taskid;
  *dest = SSM_BROADCAST;
  if (type == SSM_CMD_STR || type == SSM_JOBD_EXIT) {
    *dest = id;
    return true;
  }
  if (!qv_dbg_stoptask) {
    if (type == 53 || type == 55) *dest = id;
    return true;
  }
  if (type == 53 || type == 55 || type == 74) {
    *dest = id;
    return ckpt_marked(id);
  }
  if (type == 84 || type == 86) {
    *dest = id;
    return !ckpt_marked(id);
  }
  return true;
}

bool serves_alive(int e, const int alive[]) {
  const pm_master &m = master_info[e];
  for (int i = 0; i < m.count; ++i)
    if (m.tasks[i] >= 0 && alive[m.tasks[i]]) return true;
  return false;
}

// Folds one send's result into the combined one; true when the broadcast
// must stop.  lost is called for a broken connection.
template <typename Lost>
bool combine(int rc, int e, int *result, Lost lost) {
  if (rc == EPIPE) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 565, master_info[e].taskid);
    lost();
    if (*result == 0) *result = -1;
  }
  if (rc > *result && *result >= 0) *result = rc;
  return *result > 1;
}

// The daemon entry of contact position k, -1 when the tables have none.
int entry_of(int k) {
  if (master_info == nullptr) return -1;
  int e = pm_first_level_daemon(k);
  return e >= 0 && e < num_masters ? e : -1;
}

}  // namespace

int pm_broadcast_active(int active_flags[], int n, const char *data, int len, int type) {
  int result = 0;
  for (int k = 0; k < n; ++k) {
    int e = entry_of(k);
    if (e < 0 || !active_flags[e]) continue;
    int dest = to_daemon_active(type) ? master_info[e].taskid : SSM_BROADCAST;
    int rc = pm_SSM_write(master_info[e].fd, data, len, type, SSM_HOME_NODE, dest);
    if (combine(rc, e, &result, [&] { active_flags[e] = 0; })) return result;
  }
  return result;
}

int pm_broadcast(int alive[], int n, const void *data, int len, int type) {
  int result = 0;
  for (int k = 0; k < n; ++k) {
    int e = entry_of(k);
    if (e < 0 || !serves_alive(e, alive)) continue;
    int dest;
    if (!alive_destination(type, e, &dest)) continue;
    int rc = pm_SSM_write(master_info[e].fd, data, len, type, SSM_HOME_NODE, dest);
    auto lost = [&] {
      for (int i = 0; i < master_info[e].count; ++i)
        if (master_info[e].tasks[i] >= 0) alive[master_info[e].tasks[i]] = 0;
    };
    if (combine(rc, e, &result, lost)) return result;
  }
  return result;
}

int pm_timeout(int code, int count, int flags[], pm_node *nodes) {
  bool per_task = code < 0;
  if (per_task) code &= 0xff;
  if (code == 0) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 561, count);
  } else if (code == 1) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 562, count);
  } else {
    _sayDebug_noX(1, "signal in pm_contact, nprocs=%d, code=%d", count, code);
  }
  _sayMessage_noX(MSG_ERROR, jobrun_cat, 550);
  if (per_task) {
    for (int t = 0; t < count; ++t)
      if (flags[t] == 0) _sayMessage_noX(MSG_ERROR, jobrun_cat, 555, t, nodes[t].name);
  } else {
    for (int e = 0; e < num_masters && master_info != nullptr; ++e) {
      if (flags[e] != 0) continue;
      int id = master_info[e].taskid;
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 555, id, id >= 0 ? nodes[id].name : "");
    }
  }
  return 0;
}
