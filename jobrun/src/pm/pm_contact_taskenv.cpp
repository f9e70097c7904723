// The TASK_ENV line: one part per task a daemon serves, "TASK_ENV id:count "
// for the first task and "id:count " for the others, each followed by its
// items "NAME=value ", and a newline after the last part.
#include "pm_contact_taskenv.h"

#include <cstring>
#include <new>
#include <string>

#include "pm_common.h"
#include "pm_common_options.h"

char *env_buf = nullptr;
int env_bsize = 0;
int env_strlen = 0;
int max_err = 0;
int mainport = 0;
int jobid = 0;
char *homenodename = nullptr;

namespace {

// Adapter kinds of a messaging layer.
constexpr int KIND_IP = 1;
constexpr int KIND_USER_SPACE = 3;

// Tabs, newlines and carriage returns never belong in an item.
bool has_blank_other(const std::string &items) { return items.find_first_of("\t\n\r") != std::string::npos; }

// The network item of one layer: "@count", then per tag 0..count the first
// instance with that tag.  IP lists address and adapter name; other kinds
// the window and the device (the adapter name when the device is "none").
std::string network_item(const char *name, int count, int kind, const adapter *ads) {
  std::string item = std::string(name) + "=@" + std::to_string(count);
  for (int tag = 0; tag <= count; ++tag) {
    for (int i = 0; i < count; ++i) {
      const adapter &a = ads[i];
      if (a.tag != tag) continue;
      item += ';';
      if (kind == KIND_IP) {
        item += a.addr;
      } else {
        item += std::to_string(a.window);
      }
      item += ',';
      item += (kind == KIND_IP || strcmp(a.device, "none") == 0) ? a.mode : a.device;
      break;
    }
  }
  item += ' ';
  return item;
}

// The items of task t, in table order; counts them into *count.  Returns
// false when a value holds a blank (it would split the line wrongly).
bool task_items(const pm_node &n, int t, const char *io_task_list, std::string &items, int &count) {
  count = 0;
  if (n.mpi_instances > 0 && n.mpi_adapters != nullptr) {
    items += network_item(n.mpi_mode == KIND_IP ? "MP_CHILD_INET_ADDR" : "MP_MPI_NETWORK", n.mpi_instances,
                          n.mpi_mode, n.mpi_adapters);
    ++count;
  }
  if (n.qmsg_instances > 0 && n.qmsg_adapters != nullptr) {
    items += network_item(n.qmsg_mode == KIND_IP ? "MP_QMSG_INET_ADDR" : "MP_QMSG_NETWORK", n.qmsg_instances,
                          n.qmsg_mode, n.qmsg_adapters);
    ++count;
  }
  if (mp_ionodefile != nullptr && t == 0) {
    items += "MP_IOTASKLIST=";
    items += io_task_list != nullptr ? io_task_list : "";
    items += ' ';
    ++count;
  }
  bool us = (n.mpi_mode == KIND_USER_SPACE && n.mpi_instances > 0) ||
            (n.qmsg_mode == KIND_USER_SPACE && n.qmsg_instances > 0);
  int devnum_flag = (us && mp_devtype == nullptr) ? 1 : 0;
  if (devnum_flag) {
    items += "MP_DEVNUM=" + std::to_string(mp_devnum) + ' ';
    ++count;
  }
  _sayDebug_noX(1, "devnum flag is %d", devnum_flag);
  // Every item ends in its one blank; a value must hold none of its own.
  int blanks = 0;
  for (char c : items)
    if (c == ' ') ++blanks;
  return blanks == count && !has_blank_other(items);
}

}  // namespace

int build_taskenv_str(int entry, pm_node *tbl, const char *io_task_list, char **buffer, int *size,
                      int *length) {
  const pm_master &m = master_info[entry];
  if (m.count <= 0) return 0;
  try {
    for (int k = 0; k < m.count; ++k) {
      int t = m.tasks[k];
      std::string items;
      int count = 0;
      if (!task_items(tbl[t], t, io_task_list, items, count)) {
        std::string text = "TASK_ENV value of task " + std::to_string(t) + " holds a blank\n";
        _sayMessage_noX(MSG_ERROR, jobrun_cat, 551, text.c_str());
        return -1;
      }
      std::string piece = (k == 0 ? "TASK_ENV " : "") + std::to_string(t) + ':' + std::to_string(count) + ' ';
      piece += items;
      int rc = strappend(buffer, size, length, piece.c_str());
      if (rc != 0) {
        _sayMessage_noX(MSG_ERROR, jobrun_cat, 547, "TASK_ENV", rc);
        return -1;
      }
    }
  } catch (const std::bad_alloc &) {
    PM_OUT_OF_MEMORY();
  }
  int rc = strappend(buffer, size, length, "\n");
  if (rc > max_err) max_err = rc;
  return rc;
}
