// The network information exchange on the launcher's side: UDP address
// texts per instance, the global window tables of both messaging layers,
// the host name of a task, and the dispatch of these requests.  The handle
// data (queue-pair data) is in pm_respond_netinfo_handles.cpp.
#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "pm_common.h"
#include "pm_common_options.h"
#include "pm_respond.h"
#include "pm_respond_netinfo.h"
#include "pm_respond_netinfo_int.h"
#include "x_compat_linux.h"

// Answers the tasks' network information requests on the launcher's side. pm_netinfo_request is
// the entry: it checks the task number and hands each request type to its handler, and handle data
// goes on to functions defined elsewhere. UDP texts gather in m_resp as tasks report them and are
// looked up by instance on request, while the window tables are built from nodes at the first
// request for a form and then reused. Handlers return 0 to go on and 1 after a cleanup and
// message. pm_netinfo_step_begin drops the saved all-task answers but leaves the UDP records and
// window tables in place.
int (*pm_netinfo_write)(int fd, const void *data, int len, int type, int srce, int dest) = pm_SSM_write;
int (*pm_netinfo_broadcast)(const void *data, int len, int type) = pm_respond_broadcast;

namespace {

// ---- UDP address data (kept for the whole run) ------------------------------------
struct udp_record {
  int32_t value;     // the instance number
  int32_t expected;  // live tasks when the record was made
  int32_t received;  // reports, a repeated one too
  std::vector<char> flags;          // per task: it delivered
  std::vector<std::string> texts;   // per task: its text
};
// Grows in step with the two vectors below: one index addresses the same instance in all three, so
// a record must be added to or dropped from all of them together.
std::vector<udp_record> m_resp;
// Per record index: the saved all-task answer of this step.
std::vector<std::string> all_tasks_instance_str;
// Set once the string at the same index holds a finished answer; cleared at each step start
// without shrinking the vector.
std::vector<char> all_tasks_saved;

// ---- global window tables (built once per run and form) ---------------------------
struct global_table {
  // Sticky: after one binary request for the layer, later text requests get the binary form as
  // well.
  int bin = 0;              // a binary request came: answers are binary
  std::string form[2];      // [0] text with its NUL, [1] binary
  bool built[2] = {false, false};
};
// Not cleared between steps, so a change to the task table after the first build does not show in
// later answers.
global_table globals[2];  // MPI, second messaging layer

double now_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Linear search. The pointer is good only until the next push_back on m_resp; index is left alone
// when nothing is found.
udp_record *udp_find(int instance, int *index) {
  for (size_t r = 0; r < m_resp.size(); ++r)
    if (m_resp[r].value == instance) {
      *index = static_cast<int>(r);
      return &m_resp[r];
    }
  return nullptr;
}

int live_count(const int live[], int count) {
  int n = 0;
  for (int t = 0; t < count; ++t) n += live[t] ? 1 : 0;
  return n;
}

// 23: "instance:text".
int task_init_data(int src, const char *payload, int len) {
  // A report from a task that is not live changes nothing; the caller sees -1 rather than the 0
  // given for unreadable data.
  if (!state_mask[src]) return -1;
  std::string text(payload, static_cast<size_t>(len));
  int instance = 0;
  size_t colon = text.find(':');
  if (colon == std::string::npos || !pm_netinfo_number(text.substr(0, colon), &instance)) {
    pm_netinfo_bad(src, "UDP address data without an instance number and a colon");
    return 0;
  }
  std::string value = text.substr(colon + 1);
  // Cuts the text at its first NUL, so a terminator sent with the payload does not end up inside
  // the answers.
  value.resize(strnlen(value.c_str(), value.size()));
  int index = 0;
  udp_record *r = udp_find(instance, &index);
  if (r == nullptr) {
    // The limit is tested only for a new instance; tasks can still report for the ones already
    // recorded.
    if (static_cast<int>(m_resp.size()) >= PM_UDP_MAX_INSTANCES) {
      pm_respond_cleanup(mp_procs);
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 589, src);
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 551,
                      "jobrun: the tasks published more UDP instances than the 256 the launcher keeps\n");
      return 1;
    }
    m_resp.push_back({instance, live_count(state_mask, mp_procs), 0, std::vector<char>(mp_procs, 0),
                      std::vector<std::string>(mp_procs)});
    all_tasks_instance_str.emplace_back();
    all_tasks_saved.push_back(0);
    // Taken again after the push_back, which may have moved the records.
    r = &m_resp.back();
  }
  r->flags[src] = 1;
  r->received++;
  // A repeated report replaces the task's earlier text.
  r->texts[src] = value;
  _sayDebug_noX(1, "UDP data of instance %d from task %d: %s", instance, src, value.c_str());
  return 0;
}

void udp_entry(std::string *out, int k, const udp_record &r) {
  *out += std::to_string(k) + ":" + r.texts[k] + ";";
}

// 93: "instance:task\n" (task -1: all tasks).
int udp_info_request(int fd, int src, const char *payload, int len) {
  double start = now_seconds();
  // The presets stay where a number cannot be read. A payload of "5" gives instance 5 and task -1,
  // but well_formed is false, so the answer is "5;0;".
  long nums[2] = {-1, -1};
  bool well_formed = pm_netinfo_numbers(payload, len, ':', nums, 2) == 2;
  // A request that cannot be read still gets the answer of an instance
  // nobody published, so that the task does not wait for ever.
  if (!well_formed) pm_netinfo_bad(src, "a UDP information request that is not \"instance:task\"");
  int instance = static_cast<int>(nums[0]), who = static_cast<int>(nums[1]);
  _sayDebug_noX(2, "UDP information request of task %d: instance %d, task %d", src, instance, who);
  int index = 0;
  const udp_record *r = well_formed ? udp_find(instance, &index) : nullptr;
  // The layout is "instance;count;" and then "task:text;" per entry. With texts a and b from tasks
  // 0 and 2, a request for all tasks of instance 3 yields "3;2;0:a;2:b;".
  std::string answer = std::to_string(instance) + ";";
  if (r == nullptr) {
    answer += "0;";
  } else if (who == -1) {
    bool complete = r->received == mp_procs;
    if (complete && all_tasks_saved[index]) {
      // Replaces the prefix begun above, because the saved string already starts with the instance
      // number.
      answer = all_tasks_instance_str[index];
    } else {
      answer += std::to_string(r->received) + ";";
      for (int k = 0; k < mp_procs; ++k)
        if (r->flags[k]) udp_entry(&answer, k, *r);
      // An incomplete answer is never saved, so tasks that report later still appear in the next
      // one.
      if (complete) {
        all_tasks_instance_str[index] = answer;
        all_tasks_saved[index] = 1;
      }
    }
  } else if (who >= 0 && who < mp_procs && r->flags[who]) {
    answer += "1;";
    udp_entry(&answer, who, *r);
  } else {
    // A task that did not publish, or an id outside the job.
    answer += "0;";
  }
  int rc = pm_netinfo_write(fd, answer.data(), static_cast<int>(answer.size()), SSM_UDP_INFO, SSM_HOME_NODE, src);
  if (rc != 0) {
    pm_respond_cleanup(mp_procs);
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 589, src);
    return 1;
  }
  _sayDebug_noX(2, "UDP information answer to task %d after %.6f seconds", src, now_seconds() - start);
  return 0;
}

// ---- global window tables --------------------------------------------------------------
const char *answer_name(int layer, bool binary) {
  static const char *const names[2][2] = {{"SSM_MPI_GLOBAL_INFO", "SSM_MPI_GLOBAL_INFO_BIN"},
                                          {"SSM_QMSG_GLOBAL_INFO", "SSM_QMSG_GLOBAL_INFO_BIN"}};
  return names[layer][binary ? 1 : 0];
}

int answer_type(int layer, bool binary) {
  if (layer == 0) return binary ? SSM_MPI_GLOBAL_INFO_BIN : SSM_MPI_GLOBAL_INFO;
  return binary ? SSM_QMSG_GLOBAL_INFO_BIN : SSM_QMSG_GLOBAL_INFO;
}

void us_info_time(const char *what, int layer, int task) {
  if (getenv("MP_S_US_INFO_TIMES") == nullptr) return;
  char stamp[64];
  fprintf(stderr, "%s: JOBRUN %s %s US_INFO %s task %d\n", formTime(stamp, sizeof stamp), what,
          layer == 0 ? "mpi" : "qmsg", strcmp(what, "received") == 0 ? "request from" : "response to", task);
  fflush(stderr);
}

int global_info(int fd, const char *host, int type, int src) {
  int layer = (type == SSM_MPI_GLOBAL_INFO || type == SSM_MPI_GLOBAL_INFO_BIN) ? 0 : 1;
  global_table &g = globals[layer];
  us_info_time("received", layer, src);
  // Must come before the form is chosen, so that this request already gets the binary table.
  if (type == SSM_MPI_GLOBAL_INFO_BIN || type == SSM_QMSG_GLOBAL_INFO_BIN) g.bin = 1;
  bool binary = g.bin != 0;
  int form = binary ? 1 : 0;
  if (!g.built[form]) {
    int n = 0;
    char *table = pm_netinfo_build_table(layer, binary, &n);
    // Copied by length, since binary records can contain zero bytes; the heap block belongs to
    // this caller and is freed right after.
    g.form[form].assign(table, static_cast<size_t>(n));
    free(table);
    g.built[form] = true;
  }
  const std::string &t = g.form[form];
  us_info_time("sending", layer, src);
  // The frame type follows the form actually sent, not the one requested, so a text request
  // answered in binary is marked as binary.
  int rc = pm_netinfo_write(fd, t.data(), static_cast<int>(t.size()), answer_type(layer, binary), SSM_HOME_NODE, src);
  if (rc != 0) {
    pm_respond_cleanup(mp_procs);
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 164, answer_name(layer, binary), host, rc);
    return 1;
  }
  return 0;
}

// 103: the task's host name with its NUL.
int host_name(int fd, int src) {
  const char *name = nodes[src].name;
  // Bounded by the field size, so a name that fills the field without a NUL is not read past its
  // end.
  int n = static_cast<int>(strnlen(name, sizeof nodes[src].name));
  std::string answer(name, static_cast<size_t>(n));
  answer += '\0';
  return pm_netinfo_write(fd, answer.data(), n + 1, SSM_HOST_NAME, SSM_HOME_NODE, src);
}

}  // namespace

// ---- helpers shared with the handle data ------------------------------------------------
bool pm_netinfo_number(const std::string &text, int *out) {
  const char *s = text.c_str();
  char *end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old value would reject a
  // good number.
  errno = 0;
  long v = strtol(s, &end, 10);
  // Refuses text without digits and values outside int: 2147483648 fails even where long is 64
  // bits wide.
  if (end == s || errno != 0 || v < INT_MIN || v > INT_MAX) return false;
  while (*end == ' ' || *end == '\n') ++end;
  if (*end != '\0') return false;
  *out = static_cast<int>(v);
  return true;
}

// Reading stops at the first piece that is not a number, and the remaining out slots keep the
// caller's presets. With max 2, "7:-1\n" gives 7 and -1 and returns 2; "7:x" returns 1.
int pm_netinfo_numbers(const char *payload, int len, char sep, long out[], int max) {
  std::string text(payload != nullptr ? payload : "", payload != nullptr ? static_cast<size_t>(len) : 0);
  text.resize(strnlen(text.c_str(), text.size()));
  int n = 0;
  size_t at = 0;
  // Equality is allowed so that an empty last piece, as in "7:", is still tried and fails as a
  // number.
  while (n < max && at <= text.size()) {
    // The last wanted number takes the whole rest, so "7:1:2" with max 2 fails on "1:2" instead of
    // silently dropping the 2.
    size_t next = n + 1 < max ? text.find(sep, at) : std::string::npos;
    int v = 0;
    if (!pm_netinfo_number(text.substr(at, next == std::string::npos ? std::string::npos : next - at), &v)) break;
    out[n++] = v;
    if (next == std::string::npos) break;
    at = next + 1;
  }
  return n;
}

void pm_netinfo_bad(int src, const char *what) {
  std::string text = "jobrun: task " + std::to_string(src) + " sent " + what + "; it is ignored\n";
  _sayMessage_noX(MSG_ERROR, jobrun_cat, 551, text.c_str());
  pm_respond_error_reported();
}

// ---- the tables ---------------------------------------------------------------------------
char *pm_netinfo_build_table(int layer, bool binary, int *len) {
  auto instances = [layer](int t) { return layer == 0 ? nodes[t].mpi_instances : nodes[t].qmsg_instances; };
  auto adapters = [layer](int t) { return layer == 0 ? nodes[t].mpi_adapters : nodes[t].qmsg_adapters; };
  // Task 0 sets the instance count for every row: tasks with more are cut to it, tasks with fewer
  // are padded.
  int n = mp_procs > 0 && instances(0) > 0 ? instances(0) : 0;
  std::string out;
  if (binary) {
    out += static_cast<char>(n & 0xff);
  } else {
    // Text form: the count, then one group per task, with ":" between instances and ";" after the
    // last. One task with two instances gives "2;window,address,netid:window,address,netid;".
    out += std::to_string(n) + ";";
  }
  for (int t = 0; t < mp_procs; ++t) {
    const adapter *a = adapters(t);
    int have = a != nullptr ? instances(t) : 0;
    for (int i = 0; i < n; ++i) {
      // A task with fewer adapter instances than task 0: zeros.
      adapter zero{};
      const adapter &ad = i < have ? a[i] : zero;
      // Packs the id in one byte: a non-negative id keeps its low eight bits, a negative one its
      // magnitude's low seven with the top bit set. So 3 becomes 0x03 and -3 becomes 0x83.
      int net = ad.netid >= 0 ? (ad.netid & 0xff) : ((-ad.netid) & 0x7f) | 0x80;
      if (binary) {
        // Six bytes per instance: the window's low byte, four address bytes in network order, then
        // the packed network id.
        unsigned char rec[6] = {static_cast<unsigned char>(ad.window & 0xff), 0, 0, 0, 0,
                                static_cast<unsigned char>(net)};
        struct in_addr ip {};
        char addr[PM_ADDR_MAX];
        snprintf(addr, sizeof addr, "%s", ad.addr);
        // An address that is not dotted IPv4 leaves the four bytes zero, so the record keeps its
        // size and place.
        if (inet_pton(AF_INET, addr, &ip) == 1) memcpy(rec + 1, &ip, 4);
        out.append(reinterpret_cast<const char *>(rec), sizeof rec);
      } else {
        char addr[PM_ADDR_MAX];
        snprintf(addr, sizeof addr, "%s", i < have ? ad.addr : "0.0.0.0");
        out += std::to_string(ad.window) + "," + addr + "," + std::to_string(ad.netid);
        out += i + 1 < n ? ":" : ";";
      }
    }
    // Without instances each task still gets its empty group: two tasks give "0;;;".
    if (!binary && n == 0) out += ";";
  }
  // The NUL is counted in the returned length and so is sent with the table.
  if (!binary) out += '\0';
  *len = static_cast<int>(out.size());
  char *bytes = static_cast<char *>(PM_MALLOC(out.size() > 0 ? out.size() : 1));
  memcpy(bytes, out.data(), out.size());
  return bytes;
}

// ---- dispatch -------------------------------------------------------------------------------
bool pm_netinfo_type(int type) {
  switch (type) {
    case SSM_TASK_INIT_DATA: case SSM_MPI_GLOBAL_INFO: case SSM_QMSG_GLOBAL_INFO: case SSM_UDP_INFO_REQUEST:
    case SSM_MPI_GLOBAL_INFO_BIN: case SSM_QMSG_GLOBAL_INFO_BIN: case SSM_INFO_RESPONSE:
    case SSM_QV_INFO_REQUEST: case SSM_HOST_NAME: case SSM_INFO_REINIT:
      return true;
    default:
      return false;
  }
}

int pm_netinfo_request(int fd, const char *host, int type, int src, const char *payload, int len) {
  // The handlers index per-task arrays with src unchecked, so this test has to come first; such a
  // request is dropped and the loop goes on.
  if (src < 0 || src >= mp_procs) return 0;
  // A negative length would turn into a huge size_t in the handlers' string constructors.
  if (len < 0 || (len > 0 && payload == nullptr)) len = 0;
  switch (type) {
    case SSM_TASK_INIT_DATA: return task_init_data(src, payload, len);
    case SSM_UDP_INFO_REQUEST: return udp_info_request(fd, src, payload, len);
    case SSM_MPI_GLOBAL_INFO: case SSM_MPI_GLOBAL_INFO_BIN: case SSM_QMSG_GLOBAL_INFO:
    case SSM_QMSG_GLOBAL_INFO_BIN:
      return global_info(fd, host, type, src);
    case SSM_HOST_NAME: return host_name(fd, src);
    case SSM_INFO_RESPONSE: return pm_netinfo_info_response(src, payload, len);
    case SSM_QV_INFO_REQUEST: return pm_netinfo_qv_request(fd, src, payload, len);
    case SSM_INFO_REINIT: return pm_netinfo_reinit(src, payload, len);
    default: return 0;
  }
}

// Empties the saved answers in place: the vectors keep their length because the UDP records they
// run parallel to survive the step.
void pm_netinfo_step_begin(void) {
  for (size_t r = 0; r < all_tasks_instance_str.size(); ++r) {
    all_tasks_instance_str[r].clear();
    all_tasks_saved[r] = 0;
  }
  pm_netinfo_sync_begin();
}

void pm_netinfo_reset_for_tests(void) {
  m_resp.clear();
  all_tasks_instance_str.clear();
  all_tasks_saved.clear();
  globals[0] = global_table();
  globals[1] = global_table();
  pm_info_clear();
  pm_netinfo_sync_begin();
}
