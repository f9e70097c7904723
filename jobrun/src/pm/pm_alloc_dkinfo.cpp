// Reading a scheduler step's allocation into the task table: the task
// count the scheduler granted, the job key, and per node, task and instance
// the task number, host name, address and adapters.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pm_alloc.h"
#include "pm_alloc_dk.h"
#include "pm_common.h"
#include "pm_common_options.h"
#include "pm_jobrun.h"
#include "pm_manager_revive.h"

namespace {

int get(dk_obj obj, int item, void *result) {
  int rc = dk_fn<dk_get_data_fn>(DK_GET_DATA)(obj, item, result);
  if (rc != 0) _sayMessage_noX(MSG_ERROR, jobrun_cat, 157, rc, item);
  return rc;
}

// A library named by MP_RMLIB counts as new enough without a version check. Otherwise 3.2 is too
// old, while 3.3 and 4.0 pass.
bool level_33() { return getenv("MP_RMLIB") != nullptr || dk_ver > 3 || (dk_ver == 3 && dk_rel >= 3); }

// Copies text into a field; false when it does not fit.
bool copy_field(char *field, size_t size, const char *text) {
  // The size includes the terminator, so a field of 64 bytes takes at most 63 characters. A longer
  // text is refused, not cut, because a shortened host name could mean another host.
  if (text == nullptr || strlen(text) >= size) return false;
  memcpy(field, text, strlen(text) + 1);
  return true;
}

int address_family(const char *text) {
  // 16 bytes hold the larger of the two binary forms, IPv6. Only the success of the conversion
  // matters; the bytes are dropped.
  unsigned char buf[16];
  if (inet_pton(AF_INET, text, buf) == 1) return AF_INET;
  if (inet_pton(AF_INET6, text, buf) == 1) return AF_INET6;
  return AF_UNSPEC;
}

// The step-wide values: the granted task count, class, switch table key,
// bulk transfer and context blocks.  0, or -1.
int step_values(int *nprocs) {
  int count = 0;
  if (get(step_obj, DK_STEP_TASK_INSTANCES, &count) != 0) return -1;
  char ts[32];
  _sayDebug_noX(4, "%s DK_StepTaskInstanceCount returned by DK was %d", formTime(ts, sizeof ts), count);
  if (count < 1) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 439, count, "step");
    return -1;
  }
  if (count > PM_MAX_TASKS) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 532, count, PM_MAX_TASKS);
    return -1;
  }
  if (count != *nprocs) {
    _sayMessage_noX(MSG_ATTENTION, jobrun_cat, 409, count);
    *nprocs = mp_procs = count;
    pm_putenv("MP_PROCS", std::to_string(count).c_str());
    // mp_procs already holds the granted count, which sizes the new table. The rebuild discards
    // all earlier entries, so it has to happen before walk_nodes fills them.
    pm_reset_procs();
  }
  free(save_mach_obj);
  // One slot per granted task, indexed by task number in instance(). The slots start as null and
  // stay so when level_33() is false.
  save_mach_obj = static_cast<dk_obj *>(PM_CALLOC(static_cast<size_t>(count), sizeof(dk_obj)));
  char *cls = nullptr;
  int v536 = 0;
  dk_obj table = nullptr;
  if (get(step_obj, DK_STEP_CLASS, &cls) != 0 || get(step_obj, DK_STEP_536, &v536) != 0 ||
      get(step_obj, DK_STEP_SWITCH_TABLE, &table) != 0)
    return -1;
  // A step without a switch table leaves dk_job_key unchanged.
  if (table != nullptr) {
    if (get(table, DK_SWITCH_JOB_KEY, &dk_job_key) != 0) return -1;
    _sayDebug_noX(1, "%s Job key assigned by Dockhand = %d", formTime(ts, sizeof ts), dk_job_key);
  }
  int bulk = 0, blocks = 0;
  if (get(step_obj, DK_STEP_BULK_XFER, &bulk) != 0) return -1;
  _sayDebug_noX(4, "%s DK_StepBulkXfer returned by DK was %d", formTime(ts, sizeof ts), bulk);
  // Other values leave the variable as the environment had it, whereas MP_RCXT_BLKS below is set
  // in every case.
  if (bulk == 1) pm_putenv("MP_USE_BULK_XFER", "YES");
  if (get(step_obj, DK_STEP_RCXT_BLOCKS, &blocks) != 0) return -1;
  pm_putenv("MP_RCXT_BLKS", std::to_string(blocks).c_str());
  return 0;
}

// Appends one adapter record of a usage to its layer of task entry e.
int adapter_usage(dk_obj usage, pm_node *e, int task) {
  char *protocol = nullptr, *mode = nullptr, *addr = nullptr, *device = nullptr;
  int window = 0, blocks = 0, type = 0;
  int64_t network = 0;
  // Every value is read before the entry is touched, so a failed read leaves the task's lists and
  // counts as they were.
  if (get(usage, DK_USAGE_PROTOCOL, &protocol) != 0 || get(usage, DK_USAGE_MODE, &mode) != 0 ||
      get(usage, DK_USAGE_ADDRESS, &addr) != 0 || get(usage, DK_USAGE_WINDOW, &window) != 0 ||
      get(usage, DK_USAGE_RCXT_BLOCKS, &blocks) != 0 || get(usage, DK_USAGE_NETWORK_ID, &network) != 0 ||
      get(usage, DK_USAGE_DEVICE, &device) != 0 || get(usage, DK_USAGE_DEVICE_TYPE, &type) != 0)
    return -1;
  // A usage with another protocol, or with none, is filed under the MPI layer.
  bool qmsg = protocol != nullptr && strcmp(protocol, "qmsg") == 0;
  // References let the code below serve either layer. The layer's mode becomes 3 for "us" and 1
  // otherwise, and its last usage decides.
  int &count = qmsg ? e->qmsg_instances : e->mpi_instances;
  adapter *&list = qmsg ? e->qmsg_adapters : e->mpi_adapters;
  // The first usage finds a null list, for which realloc acts like malloc. Growing may move the
  // list, so no pointer into it may be kept across calls.
  list = static_cast<adapter *>(realloc(list, sizeof(adapter) * static_cast<size_t>(count + 1)));
  if (list == nullptr) PM_OUT_OF_MEMORY();
  adapter &a = list[count++];
  // realloc does not clear the added record, and not all fields need be set below.
  memset(&a, 0, sizeof a);
  snprintf(a.mode, sizeof a.mode, "%s", mode != nullptr ? mode : "ip");
  // Without an address of its own the usage takes the task's, so instance() must have filled
  // e->addr before.
  snprintf(a.addr, sizeof a.addr, "%s", addr != nullptr ? addr : e->addr);
  snprintf(a.device, sizeof a.device, "%s", device != nullptr ? device : "none");
  a.window = window;
  a.network_id = network;
  // The cast keeps the low 32 bits: a network of 0x100000005 gives 5.
  a.netid = static_cast<int32_t>(network);
  a.device_type = static_cast<int16_t>(type);
  (qmsg ? e->qmsg_mode : e->mpi_mode) = mode != nullptr && strcmp(mode, "us") == 0 ? 3 : 1;
  _sayMessage_noX(MSG_INFO, jobrun_cat, 468, a.device, static_cast<int>(a.device_type), task);
  _sayMessage_noX(MSG_INFO, jobrun_cat, 469, blocks, task);
  return 0;
}

// A task the scheduler gave no adapter usage gets, like a task of a host
// list, one IP instance at its address per layer that MP_MSG_API names.
void default_adapters(pm_node *e) {
  // One usage in either layer is enough to suppress the defaults for both.
  if (e->mpi_instances > 0 || e->qmsg_instances > 0) return;
  bool mpi = mp_msg_api == 1 || mp_msg_api == 3;
  bool qmsg = mp_msg_api == 2 || mp_msg_api == 3 || mp_msg_api == 4;
  // Layer 0 is MPI and layer 1 is qmsg. An mp_msg_api of 3 gives one instance in each; 2 or 4
  // gives a qmsg instance only.
  for (int layer = 0; layer < 2; ++layer) {
    if (!(layer == 0 ? mpi : qmsg)) continue;
    adapter *a = static_cast<adapter *>(PM_CALLOC(1, sizeof(adapter)));
    snprintf(a->mode, sizeof a->mode, "%s", "ip");
    snprintf(a->addr, sizeof a->addr, "%s", e->addr);
    snprintf(a->device, sizeof a->device, "%s", "none");
    (layer == 0 ? e->mpi_adapters : e->qmsg_adapters) = a;
    (layer == 0 ? e->mpi_instances : e->qmsg_instances) = 1;
    (layer == 0 ? e->mpi_mode : e->qmsg_mode) = 1;
  }
}

// Carries the checks that span all instances of one walk: seen has one mark per task number, and
// family holds the address family of the instances so far, AF_UNSPEC before the first.
struct walk_state {
  int nprocs;
  std::vector<char> seen;
  int family = AF_UNSPEC;
};

// One task instance: its task number, machine, name, address, adapters.
int instance(walk_state *w, dk_obj inst) {
  int t = -1;
  if (get(inst, DK_INST_TASK_NUMBER, &t) != 0) return -1;
  // The number indexes the task table: within the task count, and once.
  if (t < 0 || t >= w->nprocs || w->seen[static_cast<size_t>(t)]) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 371, t);
    return -1;
  }
  // The mark is set before the entry is filled; a later instance with the same number is refused
  // with message 371.
  w->seen[static_cast<size_t>(t)] = 1;
  pm_node &e = nodes[t];
  if (level_33() && get(inst, DK_INST_MACHINE, &save_mach_obj[t]) != 0) return -1;
  char *name = nullptr, *addr = nullptr;
  if (get(inst, DK_INST_MACHINE_NAME, &name) != 0) return -1;
  if (!copy_field(e.name, sizeof e.name, name)) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 27, name != nullptr ? name : "");
    return -1;
  }
  _sayMessage_noX(MSG_INFO, jobrun_cat, 120, e.name, t);
  if (get(inst, DK_INST_ADDRESS, &addr) != 0) return -1;
  int family = addr != nullptr ? address_family(addr) : AF_UNSPEC;
  // The address must be numeric, fit the field and match the family of the earlier tasks. An IPv6
  // task after an IPv4 task therefore ends the allocation with message 27.
  if (family == AF_UNSPEC || !copy_field(e.addr, sizeof e.addr, addr) ||
      (w->family != AF_UNSPEC && family != w->family)) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 27, e.name);
    return -1;
  }
  w->family = family;
  _sayMessage_noX(MSG_INFO, jobrun_cat, 121, e.addr, t);
  if (ckpt_ev_set) {
    char *vaddr = nullptr;
    if (get(inst, DK_INST_VADDR, &vaddr) != 0) return -1;
    snprintf(e.vaddr, sizeof e.vaddr, "%s", vaddr != nullptr ? vaddr : "");
    _sayDebug_noX(2, "DK assigned virtual address %s to task %d", e.vaddr, t);
  }
  int adapters = 0;
  if (get(inst, DK_INST_ADAPTER_COUNT, &adapters) != 0) return -1;
  for (int a = 0; a < adapters; ++a) {
    dk_obj usage = nullptr;
    // The library hands out usages one after another: the first item starts the sequence and the
    // next item continues it. walk_nodes steps through nodes, tasks and instances the same way.
    if (get(inst, a == 0 ? DK_INST_FIRST_USAGE : DK_INST_NEXT_USAGE, &usage) != 0) return -1;
    if (adapter_usage(usage, &e, t) != 0) return -1;
  }
  // Called after the usages, because it decides by the instance counts they left.
  default_adapters(&e);
  return 0;
}

// Every node, its tasks and their instances.
int walk_nodes(walk_state *w) {
  int nnodes = 0;
  if (get(step_obj, DK_STEP_NODE_COUNT, &nnodes) != 0) return -1;
  for (int n = 0; n < nnodes; ++n) {
    dk_obj node = nullptr;
    int ntasks = 0;
    if (get(step_obj, n == 0 ? DK_STEP_FIRST_NODE : DK_STEP_NEXT_NODE, &node) != 0 ||
        get(node, DK_NODE_TASK_COUNT, &ntasks) != 0)
      return -1;
    if (ntasks < 1) {
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 439, ntasks, "node");
      return -1;
    }
    for (int k = 0; k < ntasks; ++k) {
      dk_obj task = nullptr;
      int ninst = 0;
      if (get(node, k == 0 ? DK_NODE_FIRST_TASK : DK_NODE_NEXT_TASK, &task) != 0 ||
          get(task, DK_TASK_INSTANCE_COUNT, &ninst) != 0)
        return -1;
      if (ninst < 1) {
        _sayMessage_noX(MSG_ERROR, jobrun_cat, 439, ninst, "task");
        return -1;
      }
      for (int i = 0; i < ninst; ++i) {
        dk_obj inst = nullptr;
        if (get(task, i == 0 ? DK_TASK_FIRST_INSTANCE : DK_TASK_NEXT_INSTANCE, &inst) != 0) return -1;
        if (instance(w, inst) != 0) return -1;
      }
    }
  }
  // Duplicates were refused during the walk, so this finds the gaps: with 4 tasks and instances
  // for 0, 1 and 3, the message names task 2.
  for (int t = 0; t < w->nprocs; ++t) {
    if (w->seen[static_cast<size_t>(t)]) continue;
    char text[128];
    snprintf(text, sizeof text, "The batch scheduler's allocation names no node for task %d.\n", t);
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 551, text);
    return -1;
  }
  // The common family is published only once every task has a valid address.
  isFamily = w->family;
  return 0;
}

// The step's checkpoint data.
int checkpoint_data() {
  int id = 0;
  char *vip = nullptr, *mask = nullptr, *physnet = nullptr, *dir = nullptr;
  if (get(step_obj, DK_STEP_CKPT_JOBID, &id) != 0 || get(step_obj, DK_STEP_CKPT_HOME_VADDR, &vip) != 0 ||
      get(step_obj, DK_STEP_CKPT_NETMASK, &mask) != 0 || get(step_obj, DK_STEP_CKPT_PHYSNET, &physnet) != 0 ||
      get(step_obj, DK_STEP_CKPT_DIR, &dir) != 0)
    return -1;
  // restart_data writes this id into the restart file, which is why it runs after get_job_info.
  revive_jobid = id;
  _sayDebug_noX(2, "REVIVE data from DK: jobid=%d, vip=%s, netmask=%s, physnet=%s", id, vip ? vip : "",
                mask ? mask : "", physnet ? physnet : "");
  // What the start under the checkpoint product hands the product.
  for (auto [to, from] : {std::pair{&revive_home_vaddr, vip}, {&revive_netmask, mask}, {&revive_physnet, physnet}}) {
    // Each variable gets its own copy in place of the old one, and a missing value becomes an
    // empty string, so none of the three is left null by a null value from the library.
    free(*to);
    *to = PM_STRDUP(from != nullptr ? from : "");
  }
  pm_revive_dk_close = [] {
    // Both pointers are tested when the function is called, not when it is stored: after
    // pm_dk_release has cleared them it does nothing.
    if (dk_funcs != nullptr && mgmt_obj != nullptr) _sayDebug_noX(2, "Return code from dk_close: %d", dk_fn<dk_close_fn>(DK_CLOSE)(mgmt_obj));
  };
  pm_create_ckptdir();
  return 0;
}

}  // namespace

int get_job_info(int *nprocs) {
  // This comes first because it may change *nprocs and rebuild the task table; the walk state
  // below is sized from the final count.
  if (step_values(nprocs) != 0) return -1;
  walk_state w;
  w.nprocs = *nprocs;
  w.seen.assign(static_cast<size_t>(*nprocs), 0);
  if (walk_nodes(&w) != 0) return -1;
  if (ckpt_ev_set && checkpoint_data() != 0) return -1;
  // A failed save does not fail the allocation. It only raises max_errcode from below 1 to 1, and
  // a higher code is kept.
  if (pm_save_hostfile(mp_savehostfile, *nprocs) != 0 && max_errcode < 1) max_errcode = 1;
  return 0;
}
