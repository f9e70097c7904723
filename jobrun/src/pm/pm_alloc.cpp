// Node allocation: the choice between the host list and the batch
// scheduler, the host list path, the default adapters of host-list tasks,
// the task table's rebuilding and the job key.
#include "pm_alloc.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "pm_alloc_dk.h"
#include "pm_alloc_restart.h"
#include "pm_common.h"
#include "pm_common_options.h"
#include "pm_jobrun.h"

int alloc_mode = PM_ALLOC_NONE;
int pm_pools_used = 0;

namespace {
const char DEFAULT_HOSTFILE[] = "./host.list";

// The scheduler-file settings that do not apply to this kind of job.
void check_dkfile_settings() {
  if (mp_batch) {
    if (mp_dkfile) {
      _sayMessage_noX(MSG_ATTENTION, jobrun_cat, 394, "dkfile");
      mp_dkfile = nullptr;
    }
    if (mp_save_dkfile) {
      _sayMessage_noX(MSG_ATTENTION, jobrun_cat, 394, "save_dkfile");
      mp_save_dkfile = nullptr;
    }
  } else if (mp_dkfile && mp_save_dkfile) {
    _sayMessage_noX(MSG_ATTENTION, jobrun_cat, 395, "save_dkfile");
    mp_save_dkfile = nullptr;
  }
}

// Opens the host list.  Returns 0 (*fp none when there is no file) or -1.
int open_hostfile(FILE **fp) {
  *fp = nullptr;
  if (!mp_hostfile || !*mp_hostfile || strcmp(mp_hostfile, "NULL") == 0) return 0;
  *fp = fopen(mp_hostfile, "r");
  if (*fp) {
    _sayDebug_noX(1, "Open of file %s successful", mp_hostfile);
    if (mp_rmpoolname) _sayMessage_noX(MSG_ATTENTION, jobrun_cat, 380);
    return 0;
  }
  if (strcmp(mp_hostfile, DEFAULT_HOSTFILE) == 0) {
    _sayDebug_noX(1, "./host.list file did not exist");
    return 0;
  }
  _sayMessage_noX(MSG_ERROR, jobrun_cat, 533, mp_hostfile);
  return -1;
}

// The allocation mode for a job with (or without) a host list; -2 for an
// invalid MP_RESD value.
int choose_mode(bool have_file) {
  if (mp_batch) return PM_ALLOC_SCHEDULER;
  int resd = mp_dkfile ? 1 : mp_resd;
  if (resd == 0) return have_file ? PM_ALLOC_HOSTLIST : PM_ALLOC_NONE;
  if (resd == 1) return have_file ? PM_ALLOC_HANDED_OVER : PM_ALLOC_SCHEDULER;
  if (resd == -1) {
    bool user_space = mp_cnxlib && (mp_cnxlib[0] == 'u' || mp_cnxlib[0] == 'U');
    if (!have_file) return PM_ALLOC_SCHEDULER;
    return user_space ? PM_ALLOC_HANDED_OVER : PM_ALLOC_HOSTLIST;
  }
  return -2;
}

// Reads the host list into the task table.  Returns 0 or -1.
int read_hostlist(FILE *fp, int nprocs) {
  int got = pm_read_hostfile(fp, nprocs);
  if (got < 0) return -1;
  if (got != nprocs) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 126, got, mp_hostfile, nprocs);
    return -1;
  }
  if (pm_pools_used && mp_resd == 0) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 610);
    alloc_mode = PM_ALLOC_NONE;
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 122);
    return -1;
  }
  return 0;
}

adapter *default_adapters(const pm_node &e, int count) {
  if (count == 0) return nullptr;
  adapter *a = static_cast<adapter *>(PM_CALLOC(count, sizeof(adapter)));
  for (int i = 0; i < count; i++) {
    snprintf(a[i].mode, sizeof a[i].mode, "%s", "ip");
    memcpy(a[i].addr, e.addr, sizeof a[i].addr);
    snprintf(a[i].device, sizeof a[i].device, "%s", "none");
  }
  return a;
}

// One adapter instance per messaging layer that MP_MSG_API names.
void set_default_adapters(int nprocs) {
  int mpi = (mp_msg_api == 1 || mp_msg_api == 3) ? 1 : 0;
  int qmsg = (mp_msg_api == 2 || mp_msg_api == 3 || mp_msg_api == 4) ? 1 : 0;
  int mode = load_wtab ? 3 : 1;
  for (int t = 0; t < nprocs; t++) {
    pm_node &e = nodes[t];
    e.mpi_instances = mpi;
    e.qmsg_instances = qmsg;
    e.mpi_mode = mpi ? mode : 0;
    e.qmsg_mode = qmsg ? mode : 0;
    e.mpi_adapters = default_adapters(e, mpi);
    e.qmsg_adapters = default_adapters(e, qmsg);
  }
}

int finish_hostlist(int nprocs) {
  set_default_adapters(nprocs);
  _sayDebug_noX(1, "node allocation strategy = %d", alloc_mode);
  // The job runs without the saved list, but does not end as a success.
  if (pm_save_hostfile(mp_savehostfile, nprocs) != 0 && max_errcode < 1) max_errcode = 1;
  if (cnxdevice_set) _sayMessage_noX(MSG_ATTENTION, jobrun_cat, 379);
  if (instances_set) _sayMessage_noX(MSG_ATTENTION, jobrun_cat, 387);
  if (ckpt_ev_set && pm_write_hostlist_restart_data(nprocs) != 0) return -1;
  return 0;
}
}  // namespace

namespace {
int nodes_count = 0;  // entries of the task table that pm_reset_procs made

void release_tables() {
  if (nodes) {
    for (int t = 0; t < nodes_count; t++) {
      free(nodes[t].mpi_adapters);
      free(nodes[t].qmsg_adapters);
    }
  }
  free(nodes);
  free(sockfd);
  free(active);
  free(state);
  free(state_mask);
}

void alloc_tables(int count) {
  size_t n = count > 0 ? static_cast<size_t>(count) : 1;
  nodes = static_cast<pm_node *>(PM_CALLOC(n, sizeof(pm_node)));
  sockfd = static_cast<int *>(PM_CALLOC(n, sizeof(int)));
  active = static_cast<int *>(PM_CALLOC(n, sizeof(int)));
  state = static_cast<int *>(PM_CALLOC(n, sizeof(int)));
  state_mask = static_cast<int *>(PM_CALLOC(n, sizeof(int)));
  nodes_count = count;
}
}  // namespace

int pm_alloc(int *nprocs) {
  if (*nprocs > PM_MAX_TASKS) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 532, *nprocs, PM_MAX_TASKS);
    return -1;
  }
  if (!nodes) alloc_tables(*nprocs);
  nodes_count = *nprocs;
  check_dkfile_settings();
  pm_pools_used = 0;
  FILE *fp;
  if (open_hostfile(&fp) != 0) return -1;
  alloc_mode = choose_mode(fp != nullptr);
  if (alloc_mode == -2) {
    _sayDebug_noX(1, "Invalid mp_resd setting");
    alloc_mode = PM_ALLOC_NONE;
    if (fp) fclose(fp);
    return -1;
  }
  int rc = 0;
  if (fp && (alloc_mode == PM_ALLOC_HOSTLIST || alloc_mode == PM_ALLOC_HANDED_OVER))
    rc = read_hostlist(fp, *nprocs);
  if (fp) fclose(fp);
  if (rc != 0) return -1;
  if (alloc_mode == PM_ALLOC_NONE) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 122);
    return -1;
  }
  // A pool is always the scheduler's to fill, whatever the mode says.
  if (alloc_mode != PM_ALLOC_HOSTLIST || pm_pools_used) return pm_dk_alloc(nprocs);
  return finish_hostlist(*nprocs);
}

void pm_reset_procs(void) {
  release_tables();
  alloc_tables(mp_procs);
}

int pm_create_jobid(void) {
  const pm_node &t0 = nodes[0];
  bool mpi_us = t0.mpi_instances > 0 && t0.mpi_mode == 3;
  bool qmsg_us = t0.qmsg_instances > 0 && t0.qmsg_mode == 3;
  if ((mpi_us || qmsg_us) && !load_wtab) return dk_job_key;
  int64_t sum = static_cast<int64_t>(time(nullptr)) + getpid();
  int32_t key = static_cast<int32_t>(static_cast<uint32_t>(sum));
  if (key < 0) key = key == INT32_MIN ? INT32_MAX : -key;
  if (load_wtab) key &= 0xFFFF;
  return key;
}
