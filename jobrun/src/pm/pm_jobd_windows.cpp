// The daemon's switch windows: after the job was accepted and before its
// job steps, the daemon reserves windows for its tasks through the
// network-services library, sends their list to the launcher, reads the
// job's global window table back, and loads one window table per window
// slot into the adapter.  Every failure is reported and ends the daemon
// through its exit routine with status 1.
#include "pm_jobd_windows.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "pm_contact.h"
#include "pm_jobd.h"
#include "pm_jobd_fabricd.h"
#include "pm_jobd_fanout.h"
#include "pm_jobd_jobenv.h"
#include "pm_jobd_start_block.h"
#include "pm_jobd_tasks.h"
#include "pm_paths.h"

namespace {

// The handle of fabricd_api_open is valid (and is closed at the end).
bool fabricd_opened = false;

// The most windows per task a reservation takes (an 8-bit count).
constexpr int MAX_WINDOWS_PER_TASK = 255;

[[noreturn]] void windows_fail() { jobd_exit(1); }

[[noreturn]] void call_failed(const char *call, int rc) {
  jobd_error_report(220, call, rc);
  windows_fail();
}

[[noreturn]] void refuse(const char *what) {
  char text[JOBD_MSGBUF_SIZE];
  snprintf(text, sizeof text, "ERROR: jobd on %s: switch windows: %s", myname, what);
  jobd_send_error_text(my_taskid, text);
  windows_fail();
}

bool wtab_debug() { return pm_job_getenv("MP_S_WTAB_DEBUG") != nullptr || getenv("MP_S_WTAB_DEBUG") != nullptr; }

int32_t info_node(const unsigned char *info) { return fabricd_get<int32_t>(info, FABRICD_WININFO_NODE); }
int64_t info_netid(const unsigned char *info) { return fabricd_get<int64_t>(info, FABRICD_WININFO_NETID); }

// The device name of a record: at most its 32 bytes, never past them.
void info_device(const unsigned char *info, char *out) {
  // out needs one byte more than the field, for the NUL: a name that fills all its bytes has none
  // of its own.
  memcpy(out, info + FABRICD_WININFO_DEVICE, FABRICD_WININFO_DEVICE_SIZE);
  out[FABRICD_WININFO_DEVICE_SIZE] = '\0';
}

// The values that go into 16- and 8-bit fields of the calls and tables.
void check_field_ranges() {
  // A forged block could ask a daemon in a tree; the launcher runs a
  // windowed job on one level, where every daemon talks to it directly.
  if (mp_hops > 1 || nextSpawn > 0) refuse("a job with switch windows runs on one level of daemons");
  // The key is cast to unsigned short for the reservation and the table headers; 65536 would turn
  // into 0 there.
  if (jobid < 0 || jobid > 0xFFFF) refuse("the job key does not fit in 16 bits");
  if (wtab_count_mpi > MAX_WINDOWS_PER_TASK || wtab_count_qmsg > MAX_WINDOWS_PER_TASK)
    refuse("more than 255 windows per task");
  if (num_tasks > 0xFFFF || nprocs > 0xFFFF) refuse("more than 65535 tasks");
}

void bind_library() {
  const char *missing = nullptr;
  int failed = get_fabricd_dlsyms(&missing);
  if (failed == 0) return;
  jobd_error_report(failed, failed == 222 ? missing : PM_FABRICD_LIB);
  jobd_error_report(224);
  // With load_wtab off, jobd_close_windows returns before it touches a library that was not bound.
  load_wtab = 0;
  windows_fail();
}

void open_library() {
  const char *type = pm_job_getenv("MP_DEVTYPE");
  devtype = type != nullptr ? type : "";
  fabricd_flags = FABRICD_OPEN_BASE;
  if (strcasecmp(devtype, "vrax") == 0) fabricd_flags |= FABRICD_OPEN_VRAX;
  if (strcasecmp(devtype, "zefa") == 0) fabricd_flags |= FABRICD_OPEN_ZEFA;
  int rc = fabricd_retry([] { return fabricd_dlsyms.fabricd_api_open(&fabricd_hdl, fabricd_flags); });
  if (rc != 0) call_failed("fabricd_api_open", rc);
  // Set before the adapter query, so that jobd_close_windows still finds an open handle to close
  // if that query fails.
  fabricd_opened = true;
  rc = fabricd_retry([] { return fabricd_dlsyms.fabricd_api_get_adapter_type(devtype, &adptr_type); });
  if (rc != 0) call_failed("fabricd_get_adapter_type", rc);
  jobd_log("fabricd_api_get_adapter_type() returned %d\n", adptr_type);
}

// Reserves count windows per task of one layer into info and *list.
void reserve(int count, unsigned char *info, char *device, unsigned short **list, const char *layer) {
  // A layer without windows leaves its record, device and list untouched; readers must test the
  // count first, as jobd_wtab_info_text does.
  if (count == 0) return;
  // The list holds one run of num_tasks windows per slot: 2 windows for each of 4 tasks make 8
  // numbers, and the task at index i owns numbers i and 4 + i, as jobd_network_value reads them.
  size_t n = static_cast<size_t>(count) * static_cast<size_t>(num_tasks);
  *list = static_cast<unsigned short *>(PM_CALLOC(n > 0 ? n : 1, sizeof(unsigned short)));
  memset(info, 0, FABRICD_WININFO_SIZE);
  unsigned short *windows = *list;
  int rc = fabricd_retry([&] {
    return fabricd_dlsyms.fabricd_api_reserve_any_window(
        fabricd_hdl, adptr_type, userid, static_cast<unsigned short>(jobid), static_cast<unsigned short>(num_tasks),
        static_cast<unsigned char>(count), info, windows);
  });
  if (rc != 0) call_failed("fabricd_api_reserve_any_window", rc);
  info_device(info, device);
  std::string line;
  for (size_t i = 0; i < n; i++) line += std::to_string(windows[i]) + ' ';
  jobd_log("fabricd_api_reserve_any_window() returned node number=%d, netid=%lld, device name=%s, %s window list=%s\n",
           info_node(info), static_cast<long long>(info_netid(info)), device, layer, line.c_str());
}

void send_window_list() {
  char *text = jobd_wtab_info_text();
  int len = static_cast<int>(strlen(text)) + 1;
  jobd_log("%d bytes malloc'd for wtab_buf\n", len);
  // The frame is copied into the upstream queue, so text can be freed at once, even while bytes
  // still wait to go out.
  int rc = jobd_up_frame(text, len, SSM_WTAB_INFO, my_taskid, SSM_HOME_NODE);
  free(text);
  // The launcher answers only once it has the list: it must be out before
  // the daemon waits for the answer.
  while (rc == 0 && jobd_up_pending()) {
    // Each drain gives up after about a second, but the loop repeats until the queue is empty or
    // the connection is broken.
    jobd_up_drain(1000);
    rc = jobd_up_broken();
  }
  if (rc != 0) {
    jobd_error_report(639, "wtab info");
    windows_fail();
  }
}

unsigned char **read_global_table() {
  char *data = nullptr;
  int len = 0, type = 0, srce = 0, dest = 0;
  int rc = jobd_parent_read(&data, &len, &type, &srce, &dest);
  unsigned char **tables = nullptr;
  if (rc != 0 || type != SSM_WTAB_GLOBAL_INFO) {
    jobd_log("jobd: error reading global wtab info, SSM_type is %d, rc from SSM read is %d\n", type, rc);
    // rc may be 0 here, when the frame was read well but had the wrong type; without this value
    // the code below would go on with null tables.
    rc = 221;
  } else {
    rc = jobd_build_wtabs(reinterpret_cast<const unsigned char *>(data), len, &tables);
    if (rc != 0) jobd_log("jobd: the global wtab info of %d bytes does not fit the %d tasks of this job\n", len, nprocs);
  }
  free(data);
  if (rc != 0) {
    jobd_error_report(221, my_taskid);
    windows_fail();
  }
  return tables;
}

// Slots are numbered with the mpi layer first: with counts 2 and 1, slots 0 and 1 are mpi and slot
// 2 is qmsg. Building and loading the tables both rely on this.
int table_count() { return wtab_count_mpi + wtab_count_qmsg; }

void log_tables(unsigned char **tables) {
  if (!jobdlog || !wtab_debug()) return;
  for (int t = 0; t < table_count(); t++) {
    jobd_log("TASK INFO FOR WTAB %d:\n", t);
    jobd_log("Taskid\t Window\t Node#\t Device\n");
    jobd_log("======\t ======\t =====\t ======\n");
    for (int k = 0; k < nprocs; k++) {
      const unsigned char *e = tables[t] + FABRICD_WTAB_HEADER_SIZE + k * FABRICD_WTAB_ENTRY_SIZE;
      jobd_log("%d\t %d\t %d\t %s\n", fabricd_get<uint16_t>(e, 0), fabricd_get<uint16_t>(e, 2),
               static_cast<int>(fabricd_get<uint32_t>(e, 4)), reinterpret_cast<const char *>(e + FABRICD_WTAB_ENTRY_DEVICE));
    }
  }
}

void load_tables(unsigned char **tables) {
  for (int t = 0; t < table_count(); t++) {
    const char *device = t < wtab_count_mpi ? mpi_device : qmsg_device;
    unsigned char *table = tables[t];
    int rc = fabricd_retry(
        [&] { return fabricd_dlsyms.fabricd_api_load_wtab(fabricd_hdl, device, adptr_type, 0, 0, table); });
    if (rc != 0) {
      jobd_free_wtabs(tables);
      call_failed("fabricd_api_load_wtab", rc);
    }
    free(tables[t]);
    // Without the null, jobd_free_wtabs would free this table a second time, at the end or when a
    // later load fails.
    tables[t] = nullptr;
  }
  jobd_free_wtabs(tables);
}

// ---- reading the global window table -------------------------------------------------
struct table_reader {
  const unsigned char *p;
  int left;
  bool take(void *out, int n) {
    // Checked before anything moves: a read that asks for more than is left fails and leaves the
    // position as it was.
    if (n < 0 || n > left) return false;
    if (out != nullptr) memcpy(out, p, static_cast<size_t>(n));
    p += n;
    left -= n;
    return true;
  }
};

// A device name with its length byte; *name points into the table.
bool take_name(table_reader *r, const unsigned char **name, int *len) {
  unsigned char l = 0;
  if (!r->take(&l, 1) || l > FABRICD_WTAB_DEVICE_MAX) return false;
  *name = r->p;
  *len = l;
  // The bounds check for the name comes only here, so *name may be used only when the result is
  // true.
  return r->take(nullptr, l);
}

// The task count is that of the whole job, not of this daemon; the casts to 16 bits rely on
// check_field_ranges having passed.
void fill_header(unsigned char *table, int64_t netid) {
  fabricd_put<uint16_t>(table, 0, static_cast<uint16_t>(nprocs));
  fabricd_put<uint16_t>(table, 2, static_cast<uint16_t>(jobid));
  fabricd_put<uint32_t>(table, 4, static_cast<uint32_t>(userid));
  fabricd_put<int64_t>(table, 8, netid);
  fabricd_put<uint32_t>(table, 16, static_cast<uint32_t>(getpid()));
}

}  // namespace

// Gives the node number, then for each layer in use its device, network id and windows, each
// followed by a blank. Node 3, device d0, network id 7 and windows 5 and 6 give "3 d0 7 5 6 ". The
// caller frees the text.
char *jobd_wtab_info_text() {
  int32_t node = wtab_count_mpi != 0 ? info_node(mpi_wininfo) : wtab_count_qmsg != 0 ? info_node(qmsg_wininfo) : 0;
  std::string text = std::to_string(node) + ' ';
  auto layer = [&](int count, const unsigned char *info, const char *device, const unsigned short *list) {
    if (count == 0) return;
    char netid[32];
    snprintf(netid, sizeof netid, "%lld", static_cast<long long>(info_netid(info)));
    text += std::string(device) + ' ' + netid + ' ';
    size_t n = static_cast<size_t>(count) * static_cast<size_t>(num_tasks);
    for (size_t i = 0; i < n; i++) text += std::to_string(list[i]) + ' ';
  };
  layer(wtab_count_mpi, mpi_wininfo, mpi_device, mpi_winlist);
  layer(wtab_count_qmsg, qmsg_wininfo, qmsg_device, qmsg_winlist);
  return PM_STRDUP(text.c_str());
}

// Expects a run of node blocks: a 4-byte node, a device name for each layer in use, a 2-byte task
// count, then for each task its id and one window per slot. The reservations must come first, as
// the headers take their network ids from them. Returns 0 and hands over the tables, or 221 with
// *tables unchanged.
int jobd_build_wtabs(const unsigned char *global, int len, unsigned char ***tables) {
  int count = table_count();
  unsigned char **t = static_cast<unsigned char **>(PM_CALLOC(static_cast<size_t>(count) + 1, sizeof *t));
  size_t bytes = static_cast<size_t>(fabricd_wtab_bytes(nprocs));
  for (int i = 0; i < count; i++) {
    t[i] = static_cast<unsigned char *>(PM_CALLOC(bytes, 1));
    fill_header(t[i], info_netid(i < wtab_count_mpi ? mpi_wininfo : qmsg_wininfo));
  }
  table_reader r{global, global != nullptr && len > 0 ? len : 0};
  // Counts across blocks, so tasks fill the tables in order of arrival, not by id: blocks of 2 and
  // 3 tasks fill entries 0 to 1 and 2 to 4.
  int entry = 0;
  while (r.left > 0) {
    int32_t node = 0;
    const unsigned char *mpi_name = nullptr, *qmsg_name = nullptr;
    int mpi_len = 0, qmsg_len = 0;
    int16_t ntasks = 0;
    // The chain reads the fields in their input order, so its terms cannot be swapped. The last
    // test keeps the writes below inside the tables: with nprocs 4 and entry 3, a block of 2 tasks
    // is refused.
    bool ok = r.take(&node, 4) && (wtab_count_mpi == 0 || take_name(&r, &mpi_name, &mpi_len)) &&
              (wtab_count_qmsg == 0 || take_name(&r, &qmsg_name, &qmsg_len)) && r.take(&ntasks, 2) &&
              ntasks >= 0 && ntasks <= nprocs - entry;
    for (int k = 0; ok && k < ntasks; k++, entry++) {
      uint16_t id = 0;
      ok = r.take(&id, 2);
      unsigned char *e = nullptr;
      for (int s = 0; ok && s < count; s++) {
        uint16_t window = 0;
        ok = r.take(&window, 2);
        e = t[s] + FABRICD_WTAB_HEADER_SIZE + static_cast<size_t>(entry) * FABRICD_WTAB_ENTRY_SIZE;
        fabricd_put<uint16_t>(e, 0, id);
        fabricd_put<uint16_t>(e, 2, window);
        fabricd_put<uint32_t>(e, 4, static_cast<uint32_t>(node));
        bool mpi = s < wtab_count_mpi;
        memcpy(e + FABRICD_WTAB_ENTRY_DEVICE, mpi ? mpi_name : qmsg_name, static_cast<size_t>(mpi ? mpi_len : qmsg_len));
      }
    }
    if (!ok) {
      jobd_free_wtabs(t);
      return 221;
    }
  }
  // A table that leaves a task's entry empty would be loaded with zeros.
  if (entry != nprocs) {
    jobd_free_wtabs(t);
    return 221;
  }
  *tables = t;
  return 0;
}

// Null slots are fine, so a partly loaded set can be passed; the window counts must be the same as
// when the set was built.
void jobd_free_wtabs(unsigned char **tables) {
  if (tables == nullptr) return;
  for (int i = 0; i < table_count(); i++) free(tables[i]);
  free(tables);
}

// Picks the task's window out of each slot's run. With count 2, num_tasks 3, index 1, device d0
// and windows 10 to 15, the numbers at 1 and 4 give "@2:11,d0:14,d0". The caller frees the text.
char *jobd_network_value(int count, const unsigned short *windows, int index, const char *device) {
  std::string v = "@" + std::to_string(count);
  for (int s = 0; s < count; s++)
    v += ':' + std::to_string(windows[static_cast<size_t>(s) * static_cast<size_t>(num_tasks) + static_cast<size_t>(index)]) +
         ',' + device;
  return PM_STRDUP(v.c_str());
}

// The range check comes before the casts it guards, the reservation needs the open handle, and the
// log must precede the load, which frees the tables.
void jobd_switch_windows() {
  if (!load_wtab) return;
  check_field_ranges();
  bind_library();
  open_library();
  reserve(wtab_count_mpi, mpi_wininfo, mpi_device, &mpi_winlist, "mpi");
  reserve(wtab_count_qmsg, qmsg_wininfo, qmsg_device, &qmsg_winlist, "qmsg");
  send_window_list();
  unsigned char **tables = read_global_table();
  log_tables(tables);
  load_tables(tables);
}

void jobd_close_windows() {
  if (!load_wtab || !fabricd_opened) return;
  // Cleared before the close, so a second call does nothing, even when the close fails; the result
  // is only logged.
  fabricd_opened = false;
  int rc = fabricd_retry([] { return fabricd_dlsyms.fabricd_api_close(fabricd_hdl); });
  jobd_log("fabricd_api_close() returned %d\n", rc);
}
