// Handle data (queue-pair data) of the network information exchange: each
// task reports its data per handle, and the tasks ask for the data of one
// task or of all.  Without MP_SYNC_QP the launcher keeps the reports for
// the whole run and answers each request; with it the launcher collects
// one entry per handle in each step and sends the complete entry to every
// task, and the daemons answer the requests themselves.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "pm_common.h"
#include "pm_common_options.h"
#include "pm_contact_setup.h"
#include "pm_respond.h"
#include "pm_respond_netinfo.h"
#include "pm_respond_netinfo_int.h"

namespace {

// The handle records without MP_SYNC_QP have room for this many handles.
constexpr int PM_MAX_HANDLES = 1024;

// ---- without MP_SYNC_QP (kept for the whole run) -------------------------------------
struct handle_record {
  int32_t value;     // the handle
  int32_t expected;  // live tasks when the record was made
  int32_t received;  // tasks that delivered
  std::vector<char> flags;         // per task: it delivered
  std::vector<std::string> data;   // per task: its data
};
std::vector<handle_record> info_r;

// ---- with MP_SYNC_QP (made anew every step) --------------------------------------------
struct qp_item {
  int32_t task = -1;  // -1: free
  std::string data;
};
struct qp_entry {
  int32_t handle = -1;  // -1: free
  int32_t count = 0;    // items filled
  std::vector<qp_item> items;
};
std::vector<qp_entry> inst_data;
int inst_count = 0;

double now_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// "handle:length:bytes": false when the numbers are missing or the length
// is negative, longer than the payload or than the 16-bit length field.
bool parse_report(const char *payload, int len, int *handle, std::string *data, const char **why) {
  std::string text(payload != nullptr ? payload : "", payload != nullptr ? static_cast<size_t>(len) : 0);
  size_t c1 = text.find(':');
  size_t c2 = c1 == std::string::npos ? c1 : text.find(':', c1 + 1);
  int n = 0;
  if (c2 == std::string::npos || !pm_netinfo_number(text.substr(0, c1), handle) ||
      !pm_netinfo_number(text.substr(c1 + 1, c2 - c1 - 1), &n) || n < 0) {
    *why = "handle data that is not \"handle:length:data\"";
    return false;
  }
  if (static_cast<size_t>(n) > text.size() - c2 - 1) {
    *why = "handle data whose declared length passes its payload";
    return false;
  }
  if (n > PM_HANDLE_DATA_MAX) {
    *why = "handle data longer than the 32767 bytes the answers can carry";
    return false;
  }
  data->assign(text, c2 + 1, static_cast<size_t>(n));
  return true;
}

void put16(std::string *out, int v) {
  int16_t w = static_cast<int16_t>(v);
  out->append(reinterpret_cast<const char *>(&w), sizeof w);
}

void put_item(std::string *out, int task, const std::string &data) {
  put16(out, task);
  put16(out, static_cast<int>(data.size()));
  *out += data;
}

std::string header(int handle, int count) { return std::to_string(handle) + ";" + std::to_string(count) + ";"; }

// The entry of handle, or a new one; nullptr when there is no room.
qp_entry *sync_entry(int handle) {
  for (int i = 0; i < inst_count; ++i)
    if (inst_data[static_cast<size_t>(i)].handle == handle) return &inst_data[static_cast<size_t>(i)];
  if (inst_count >= static_cast<int>(inst_data.size())) return nullptr;
  qp_entry *e = &inst_data[static_cast<size_t>(inst_count++)];
  e->handle = handle;
  return e;
}

// Puts task's data into entry e: its own item when it has one (true),
// else the next free item (a task never has two items, so an entry is
// complete only with every task in it).
bool sync_fill(qp_entry *e, int task, const std::string &data) {
  for (int k = 0; k < e->count; ++k)
    if (e->items[static_cast<size_t>(k)].task == task) {
      e->items[static_cast<size_t>(k)].data = data;
      return true;
    }
  if (e->count >= static_cast<int>(e->items.size())) return false;
  qp_item &it = e->items[static_cast<size_t>(e->count++)];
  it.task = task;
  it.data = data;
  return false;
}

// The entry in the layout of SSM_QV_INFO over its items (all of them when
// every_item, free ones as task -1 and length 0).
std::string sync_payload(const qp_entry &e, bool every_item) {
  std::string out = header(e.handle, e.count);
  size_t n = every_item ? e.items.size() : static_cast<size_t>(e.count);
  for (size_t k = 0; k < n; ++k) {
    const qp_item &it = e.items[k];
    put_item(&out, it.task, it.task >= 0 ? it.data : std::string());
  }
  return out;
}

// The end of the loop for the MP_SYNC_QP family.
int sync_failed() {
  pm_respond_cleanup(mp_procs);
  _sayMessage_noX(MSG_ERROR, jobrun_cat, 618);
  return 1;
}

void no_room(const char *what, int room) {
  std::string text = std::string("jobrun: the tasks reported more handles than the ") + std::to_string(room) + " " +
                     what + "\n";
  _sayMessage_noX(MSG_ERROR, jobrun_cat, 551, text.c_str());
}

handle_record *find_handle(int handle) {
  for (handle_record &r : info_r)
    if (r.value == handle) return &r;
  return nullptr;
}

}  // namespace

int pm_info_response(int count, const int live[], int task, const char *payload, int len) {
  if (task < 0 || task >= count || !live[task]) return -1;
  int handle = 0;
  std::string data;
  const char *why = nullptr;
  if (!parse_report(payload, len, &handle, &data, &why)) {
    pm_netinfo_bad(task, why);
    return 1;
  }
  if (mp_sync_qp) {
    qp_entry *e = sync_entry(handle);
    if (e == nullptr) {
      no_room("entries of IB_INSTANCES", static_cast<int>(inst_data.size()));
      return 1;
    }
    int before = e->count;
    sync_fill(e, task, data);
    if (e->count < count || before == e->count) return 0;
    std::string out = sync_payload(*e, false);
    _sayDebug_noX(1, "handle %d complete: %d bytes to all tasks", handle, static_cast<int>(out.size()));
    return pm_netinfo_broadcast(out.data(), static_cast<int>(out.size()), SSM_QV_INFO);
  }
  handle_record *r = find_handle(handle);
  if (r == nullptr) {
    if (static_cast<int>(info_r.size()) >= PM_MAX_HANDLES) {
      no_room("handle records", PM_MAX_HANDLES);
      return 2;
    }
    int expected = 0;
    for (int t = 0; t < count; ++t) expected += live[t] ? 1 : 0;
    info_r.push_back({handle, expected, 0, std::vector<char>(count, 0), std::vector<std::string>(count)});
    r = &info_r.back();
  }
  if (!r->flags[task]) r->received++;
  r->flags[task] = 1;
  r->data[task] = data;
  return 0;
}

void pm_info_clear(void) { info_r.clear(); }

int pm_netinfo_info_response(int src, const char *payload, int len) {
  int rc = pm_info_response(mp_procs, state_mask, src, payload, len);
  if (rc == 0) return 0;
  if (mp_sync_qp) {
    _sayDebug_noX(1, "handle data of task %d could not be taken or sent: %d", src, rc);
    return sync_failed();
  }
  if (rc == -1) return -1;
  pm_respond_cleanup(mp_procs);
  if (rc == 2) _sayMessage_noX(MSG_ERROR, jobrun_cat, 616, src);
  return 1;
}

// 99 "handle:task\n" (task -1: all tasks).
int pm_netinfo_qv_request(int fd, int src, const char *payload, int len) {
  double start = now_seconds();
  long nums[2] = {0, 0};
  int got = pm_netinfo_numbers(payload, len, ':', nums, 2);
  if (mp_sync_qp) {
    // The daemons answer these themselves.
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 616, src);
    pm_respond_cleanup(mp_procs);
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 616, static_cast<int>(nums[1]));
    return 1;
  }
  int handle = static_cast<int>(nums[0]), who = static_cast<int>(nums[1]);
  std::string answer;
  const handle_record *r = got == 2 ? find_handle(handle) : nullptr;
  if (got != 2) pm_netinfo_bad(src, "a handle data request that is not \"handle:task\"");
  _sayDebug_noX(2, "handle data request of task %d: handle %d, task %d", src, handle, who);
  if (r != nullptr && who == -1) {
    answer = header(handle, r->received);
    for (int k = 0; k < mp_procs; ++k)
      if (r->flags[k]) put_item(&answer, k, r->data[k]);
  } else if (r != nullptr && who >= 0 && who < mp_procs && r->flags[who]) {
    answer = header(handle, 1);
    put_item(&answer, who, r->data[who]);
  } else if (r != nullptr) {
    answer = header(handle, 0);
  }
  int rc = pm_netinfo_write(fd, answer.empty() ? nullptr : answer.data(), static_cast<int>(answer.size()),
                            SSM_QV_INFO, SSM_HOME_NODE, src);
  if (rc != 0) {
    pm_respond_cleanup(mp_procs);
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 616, rc);
    return 1;
  }
  _sayDebug_noX(2, "handle data answer to task %d after %.6f seconds", src, now_seconds() - start);
  return 0;
}

// 106: new data of a task for a handle.
int pm_netinfo_reinit(int src, const char *payload, int len) {
  if (!state_mask[src]) {
    if (!mp_sync_qp) return -1;
    return sync_failed();
  }
  if (!mp_sync_qp) return 0;
  int handle = 0;
  std::string data;
  const char *why = nullptr;
  if (!parse_report(payload, len, &handle, &data, &why)) {
    pm_netinfo_bad(src, why);
    return sync_failed();
  }
  qp_entry *e = sync_entry(handle);
  if (e == nullptr) {
    no_room("entries of IB_INSTANCES", static_cast<int>(inst_data.size()));
    return sync_failed();
  }
  bool replaced = sync_fill(e, src, data);
  if (!replaced && e->count < mp_procs) return sync_failed();
  std::string out = sync_payload(*e, true);
  if (pm_netinfo_broadcast(out.data(), static_cast<int>(out.size()), SSM_INFO_REINIT) != 0) return sync_failed();
  return 0;
}

void pm_netinfo_sync_begin(void) {
  inst_data.clear();
  inst_count = 0;
  if (!mp_sync_qp || ib_instances <= 0) return;
  inst_data.resize(static_cast<size_t>(ib_instances));
  for (qp_entry &e : inst_data) e.items.resize(static_cast<size_t>(mp_procs > 0 ? mp_procs : 0));
}
