// Node allocation by the batch scheduler: the task counts of a pool job, the
// batch path, the passes of an interactive job until its step runs, the
// scheduler's restart data, and the release of the job at the end.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <string>

#include "pm_alloc.h"
#include "pm_alloc_dk.h"
#include "pm_alloc_restart.h"
#include "pm_common.h"
#include "pm_common_options.h"
#include "pm_jobrun.h"

// Set when interactive_job gives up after message 366, so that pm_dk_release does not print the
// step's reason a second time.
int dk_job_not_run = 0;
// Written by step_values when the step has a switch table. pm_create_jobid returns it for user
// space tasks when load_wtab is off.
int dk_job_key = 0;

namespace {

// The job that parse_job, batch_job or restore_job obtained. step_obj is derived from it, so
// first_step must run again after each change.
dk_obj dk_job = nullptr;
int dkjobfile_made = 0;

// Only the first letter of mp_cnxlib counts: "us" and "User" give false, while an unset or empty
// value gives true.
bool ip_library() { return !(mp_cnxlib != nullptr && (mp_cnxlib[0] == 'u' || mp_cnxlib[0] == 'U')); }

int set_task_count(int *nprocs, int procs) {
  if (procs == *nprocs) return 0;
  if (procs > PM_MAX_TASKS || procs < 1) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 532, procs, PM_MAX_TASKS);
    return -1;
  }
  *nprocs = mp_procs = procs;
  char text[16];
  snprintf(text, sizeof text, "%d", procs);
  pm_putenv("MP_PROCS", text);
  // The rebuild takes its size from mp_procs, which must therefore be set first. It clears the
  // whole table, so task entries can be filled only after this call.
  pm_reset_procs();
  return 0;
}

// The node and task counts of a pool job without MP_DKFILE.  0, or -1.
int pool_counts(int *nprocs) {
  // 64-bit arithmetic keeps the product of two int settings exact: 100000 nodes of 100000 tasks
  // give 10000000000, which the limit check below can still refuse.
  long long procs = *nprocs, nodes_n = mp_nodes, tpn = mp_tasks_per_node;
  bool nodes_set = mp_nodes != PM_UNSET, tpn_set = mp_tasks_per_node != PM_UNSET;
  if (procs_set) {
    if (!tpn_set) {
      if (!nodes_set) {
        // With a task count alone, each task gets its own node: 8 tasks ask for 8 nodes.
        nodes_n = procs;
      } else if (nodes_n > procs) {
        _sayMessage_noX(MSG_ERROR, jobrun_cat, 369, mp_nodes, *nprocs);
        return -1;
      }
    } else if (!nodes_set) {
      // The test for less than 1 comes first, since the remainder by 0 is undefined. 8 tasks at 4
      // per node pass and give 2 nodes; 9 tasks at 4 per node fail with message 368.
      if (tpn < 1 || procs % tpn != 0) {
        _sayMessage_noX(MSG_ERROR, jobrun_cat, 368, mp_tasks_per_node, *nprocs);
        return -1;
      }
      nodes_n = procs / tpn;
    } else if (procs != nodes_n * tpn) {
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 367, mp_nodes, mp_tasks_per_node, *nprocs);
      return -1;
    }
  } else if (!nodes_set && !tpn_set) {
    // With no count set at all, *nprocs stays as it came and one node holds every task.
    nodes_n = 1;
  } else if (!tpn_set) {
    procs = nodes_n;
  } else if (!nodes_set) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 370, mp_rmpoolname);
    return -1;
  } else {
    procs = nodes_n * tpn;
  }
  if (procs > PM_MAX_TASKS) {
    // The message takes an int, so a larger product is shown as 2147483647.
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 532, static_cast<int>(procs > 2147483647LL ? 2147483647LL : procs),
                    PM_MAX_TASKS);
    return -1;
  }
  mp_nodes = static_cast<int>(nodes_n);
  return set_task_count(nprocs, static_cast<int>(procs));
}

// Mode 1 (no host list): the counts and every task's pool and use flags.
int mode1_preparation(int *nprocs) {
  // A pool job with mp_dkfile skips pool_counts and keeps the incoming count; step_values adopts
  // the granted count later if it differs.
  if (mp_rmpoolname != nullptr) {
    if (!mp_batch) interactive_dk = 1;
    pm_pools_used = 1;
    if (mp_dkfile == nullptr && pool_counts(nprocs) != 0) return -1;
  } else if (!mp_batch) {
    if (mp_dkfile == nullptr) {
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 740);
      return -1;
    }
    interactive_dk = 1;
  }
  // An explicit setting wins. Otherwise an IP job shares CPUs and adapters, and a user space job
  // asks for a CPU of its own and a dedicated adapter.
  int cpu = mp_cpu_use != 0 ? mp_cpu_use : (ip_library() ? NODE_MULTIPLE_CPU : NODE_UNIQUE_CPU);
  int adapter = mp_adapter_use != 0 ? mp_adapter_use : (ip_library() ? NODE_SHARED_ADAPTER : NODE_DEDICATED_ADAPTER);
  // pool_counts may have changed *nprocs and replaced the table, so both are read only now. The
  // adapter lists are freed before memset wipes their pointers, and the zeroed instance counts
  // matter later: adapter_usage appends to whatever the entry already holds.
  for (int t = 0; t < *nprocs; ++t) {
    pm_node &e = nodes[t];
    free(e.mpi_adapters);
    free(e.qmsg_adapters);
    memset(&e, 0, sizeof e);
    if (mp_rmpoolname != nullptr) snprintf(e.pool, sizeof e.pool, "%s", mp_rmpoolname);
    e.flags = cpu | adapter;
  }
  return 0;
}

// Creates the job management object.  0, or -1 after a message.
int init_job() {
  char ts[32];
  _sayDebug_noX(1, "%s Calling dk_init_job.\n", formTime(ts, sizeof ts));
  int rc = dk_fn<dk_init_job_fn>(DK_INIT_JOB)(&mgmt_obj);
  _sayDebug_noX(1, "%s dk_init_job returned.\n", formTime(ts, sizeof ts));
  if (rc == 0) return 0;
  // Three failures have their own message text; any other code is printed as a number in message
  // 154.
  if (rc == -18)
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 424);
  else if (rc == -17)
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 423);
  else if (rc == -16)
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 422);
  else
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 154, rc);
  return -1;
}

// The message is printed here with the code and the item, so callers only test for nonzero and
// return.
int get_data(dk_obj obj, int item, void *result) {
  int rc = dk_fn<dk_get_data_fn>(DK_GET_DATA)(obj, item, result);
  if (rc != 0) _sayMessage_noX(MSG_ERROR, jobrun_cat, 157, rc, item);
  return rc;
}

// The value is passed as a pointer: callers give the address of an int, but a host name or the
// stderr stream itself.
int set_data(dk_obj obj, int item, const void *value) {
  int rc = dk_fn<dk_set_data_fn>(DK_SET_DATA)(obj, item, value);
  if (rc != 0) _sayMessage_noX(MSG_ERROR, jobrun_cat, 156, rc, item);
  return rc;
}

int first_step() { return get_data(dk_job, DK_JOB_FIRST_STEP, &step_obj); }

// Restores a stored job from path.  0, or -1 after message 779.
int restore_job(const char *path) {
  dk_err err = nullptr;
  // Callers pass the result of getenv unchecked; an unset variable fails here with message 779
  // before the library is called.
  if (path == nullptr || dk_fn<dk_get_job_info_fn>(DK_GET_JOB_INFO)(DK_API_LEVEL, mgmt_obj, path, &dk_job, &err) != 0) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 779, "get");
    return -1;
  }
  return 0;
}

int batch_job(int *nprocs) {
  if (init_job() != 0) return -1;
  // Under checkpointing the job comes from the file that DOCKH_JOBINFO_FILE names, otherwise from
  // the library. The batch path neither submits nor waits: it goes straight to reading the
  // allocation.
  if (ckpt_ev_set) {
    if (restore_job(getenv("DOCKH_JOBINFO_FILE")) != 0) return -1;
  } else if (dk_fn<dk_get_job_fn>(DK_GET_JOB)(mgmt_obj, &dk_job) != 0) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 362);
    return -1;
  }
  if (first_step() != 0) return -1;
  int rc = get_job_info(nprocs);
  char ts[32];
  _sayDebug_noX(4, "%s Return for get_job_info() in batch", formTime(ts, sizeof ts));
  return rc;
}

// Parses MP_DKFILE or the job text.  0 to go on, -1 when the allocation fails.
int parse_job() {
  dk_err err = nullptr;
  int rc;
  const char *what = mp_dkfile != nullptr ? "dk_parse_file" : "dk_parse_string";
  if (mp_dkfile != nullptr) {
    rc = dk_fn<dk_parse_file_fn>(DK_PARSE_FILE)(mgmt_obj, mp_dkfile, &dk_job, DK_PARSE_FLAGS, nullptr, &err);
  } else {
    // The text is built in the first pass and kept, so later passes parse the same text again.
    if (jobstr.empty() && setup_job_string() != 0) return -1;
    rc = dk_fn<dk_parse_string_fn>(DK_PARSE_STRING)(mgmt_obj, jobstr.c_str(), &dk_job, DK_PARSE_FLAGS, nullptr, &err);
  }
  switch (rc) {
    case 0: return 0;
    case -25: _sayMessage_noX(MSG_ERROR, jobrun_cat, 160, account != nullptr ? account : ""); return 0;
    case -8: _sayMessage_noX(MSG_ERROR, jobrun_cat, 421); return 0;
    case -5: _sayMessage_noX(MSG_ERROR, jobrun_cat, 420); return 0;
    case -2: _sayMessage_noX(MSG_ERROR, jobrun_cat, 419); return 0;
    case -1:
      if (mp_dkfile != nullptr)
        _sayMessage_noX(MSG_ERROR, jobrun_cat, 400, mp_dkfile);
      else
        _sayMessage_noX(MSG_ERROR, jobrun_cat, 155, -1, what);
      return 0;
    default: _sayMessage_noX(MSG_ERROR, jobrun_cat, 155, rc, what); return -1;
  }
}

// The step's id, its checkpoint setting and its resource set.  0, or -1.
int step_settings() {
  char *step_id = nullptr;
  if (first_step() != 0 || get_data(step_obj, DK_STEP_ID, &step_id) != 0) return -1;
  if (mp_dkfile != nullptr) {
    int ckpt = 0;
    if (get_data(step_obj, DK_STEP_CHECKPOINT, &ckpt) != 0) return -1;
    // Both sides are reduced to yes or no before comparing, so a step value of 2 agrees with a
    // ckpt_ev_set of 1. A difference only gives an attention message.
    if ((ckpt != 0) != (ckpt_ev_set != 0)) _sayMessage_noX(MSG_ATTENTION, jobrun_cat, 188);
  }
  pm_putenv("DOCKH_STEP_ID", step_id != nullptr ? step_id : "");
  _sayMessage_noX(MSG_INFO, jobrun_cat, 381, pm_dk_name(), step_id != nullptr ? step_id : "");
  // The resource set is read only from the default library at level 3.4.3 or later. The name
  // rset_mcm_affinity, in upper or lower case, gives "0"; another name or none gives "2".
  if (getenv("MP_RMLIB") == nullptr && dk_343) {
    char *rset = nullptr;
    if (get_data(step_obj, DK_STEP_RSET_NAME, &rset) != 0) return -1;
    char ts[32];
    _sayDebug_noX(4, "%s DK_StepRsetName: %s", formTime(ts, sizeof ts), rset != nullptr ? rset : "");
    pm_putenv("DK_RSET_SUPPORT", rset != nullptr && strcasecmp(rset, "rset_mcm_affinity") == 0 ? "0" : "2");
  }
  return 0;
}

// Submits the parsed job and waits for the scheduler's event.  0, or -1.
int submit(int nprocs) {
  if (!dk_retry_wait) {
    int one = 1;
    if (set_data(step_obj, DK_STEP_NO_RETRY, &one) != 0) return -1;
  }
  // A host list that named hosts is passed on with one call per task, in task order, before the
  // job is verified and requested. For a pool the scheduler picks the hosts.
  if (!pm_pools_used) {
    for (int t = 0; t < nprocs; ++t) {
      _sayMessage_noX(MSG_INFO, jobrun_cat, 119, "Host", nodes[t].name, t);
      if (set_data(step_obj, DK_STEP_HOST_NAME, nodes[t].name) != 0) return -1;
    }
  }
  dk_err err = nullptr;
  if (dk_fn<dk_parse_verify_fn>(DK_PARSE_VERIFY)(mgmt_obj, dk_job, &err) != 0) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 399);
    return -1;
  }
  int zero = 0;
  if (getenv("DKAPIERRORMSGS") == nullptr && set_data(mgmt_obj, DK_MGMT_ERROR_MSGS, &zero) != 0) return -1;
  if (dk_fn<dk_request_fn>(DK_REQUEST)(mgmt_obj, dk_job) != 0) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 363);
    return -1;
  }
  char ts[32];
  _sayDebug_noX(4, "%s Calling dk_event()...", formTime(ts, sizeof ts));
  // The call receives the address of dk_job and may replace the job, which is why interactive_job
  // fetches the first step again before it reads the state.
  int rc = dk_fn<dk_event_fn>(DK_EVENT)(mgmt_obj, 0, &dk_job, 0);
  _sayDebug_noX(4, "%s Return code from dk_event() was %d", formTime(ts, sizeof ts), rc);
  if (rc == 1) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 166);
    return -1;
  }
  if (rc != 0) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 364);
    return -1;
  }
  return 0;
}

// A step that runs under checkpointing: the job is stored for a restart in
// a new private file at the launcher's name.
int store_job() {
  char path[64];
  snprintf(path, sizeof path, "/tmp/.jobrun.%d.dkjobfile", static_cast<int>(getpid()));
  // O_EXCL makes the open fail if the name exists, even as a symbolic link, so a leftover file
  // with the same process id ends in message 779. Process 4711 uses /tmp/.jobrun.4711.dkjobfile.
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  dk_err err = nullptr;
  // The descriptor only creates the file with mode 0600. It is closed before the library writes by
  // path, and the comma expression yields the library's result; a failed open skips both calls.
  if (fd < 0 || (close(fd), dk_fn<dk_set_job_info_fn>(DK_SET_JOB_INFO)(DK_API_LEVEL, mgmt_obj, path, dk_job, &err)) != 0) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 779, "set");
    return -1;
  }
  dkjobfile_made = 1;
  // restarted_job finds the file through this variable.
  pm_putenv("MP_I_DKJOBFILE", path);
  return 0;
}

int restart_data(int nprocs);

// The job's step runs: its allocation.
int step_runs(int *nprocs) {
  if (ckpt_ev_set && !rum && store_job() != 0) return -1;
  int rc = get_job_info(nprocs);
  char ts[32];
  _sayDebug_noX(4, "%s Return for get_job_info()", formTime(ts, sizeof ts));
  if (rc != 0) return -1;
  // This must follow get_job_info, because the restart data holds the host names, instance counts
  // and modes that the call puts into the task table.
  if (ckpt_ev_set && !rum) return restart_data(*nprocs);
  return 0;
}

// A restart under the checkpoint product: the stored job.
int restarted_job(int *nprocs) {
  const char *path = getenv("MP_I_DKJOBFILE");
  int rc = restore_job(path);
  // The stored job serves one restart: the file is removed whether or not it could be restored.
  if (path != nullptr) unlink(path);
  if (rc != 0 || first_step() != 0) return -1;
  return get_job_info(nprocs);
}

void retry_pause(int seconds) {
  // Sleeping in slices of 100 ms lets pm_terminate end the pause early: 5 seconds are at most 50
  // slices, with the flag tested before each.
  for (int i = 0; i < seconds * 10 && !pm_terminate; ++i) poll(nullptr, 0, 100);
}

int interactive_job(int *nprocs) {
  // At least one pass; MP_RETRYCOUNT - 1 when that is more.
  int passes = mp_retrycount - 1 > 0 ? mp_retrycount - 1 : 1;
  // An mp_retrycount of 4 gives 3 passes. Each pass creates a new management object, then parses
  // and submits the job again.
  for (int pass = 0; pass < passes && !pm_terminate; ++pass) {
    if (init_job() != 0) return -1;
    // A restart needs neither parsing nor submission, so it leaves the loop here with the stored
    // job.
    if (rum && getenv("MP_I_DKJOBFILE") != nullptr) return restarted_job(nprocs);
    int pools = pm_pools_used ? 1 : 2;
    if (set_data(mgmt_obj, DK_MGMT_USE_POOLS, &pools) != 0) return -1;
    if (mp_dkfile == nullptr && (get_data(mgmt_obj, DK_MGMT_CLASS, &dk_class) != 0 ||
                                 get_data(mgmt_obj, DK_MGMT_ACCOUNT, &account) != 0))
      return -1;
    if (getenv("DKAPIERRORMSGS") == nullptr && set_data(mgmt_obj, DK_MGMT_ERROR_STREAM, stderr) != 0) return -1;
    if (parse_job() != 0 || step_settings() != 0 || submit(*nprocs) != 0) return -1;
    int st = 0;
    if (first_step() != 0 || get_data(step_obj, DK_STEP_STATE, &st) != 0) return -1;
    char ts[32];
    _sayDebug_noX(4, "%s State returned for DK_StepState was %d", formTime(ts, sizeof ts), st);
    if (st == DK_STATE_RUNNING) return step_runs(nprocs);
    // Only an idle step leads to a pause or an early end of the loop; a state other than running
    // or idle goes straight to the next pass.
    if (st == DK_STATE_IDLE) {
      // No waiting when no pass is left.
      if (mp_retry < 1 || pass + 1 >= passes) break;
      _sayMessage_noX(MSG_ATTENTION, jobrun_cat, 124, mp_retry);
      retry_pause(mp_retry);
    }
  }
  char *reason = nullptr;
  // step_obj is still null when termination was requested before any step existed; message 366
  // then carries an empty reason.
  if (step_obj != nullptr && get_data(step_obj, DK_STEP_REASON, &reason) != 0) reason = nullptr;
  _sayMessage_noX(MSG_ERROR, jobrun_cat, 366, pm_dk_name(), reason != nullptr ? reason : "");
  dk_job_not_run = 1;
  return -1;
}

// The restart data of a scheduler allocation and its hosts file.
int restart_data(int nprocs) {
  std::string d;
  char line[128];
  // Task 0 stands for the whole job: its instance counts and modes are the ones saved.
  const pm_node &t0 = nodes[0];
  snprintf(line, sizeof line, "procs=%d\nkey=%d\nrevive_jobid=%d\ndockh=1\n", nprocs, static_cast<int>(getpid()),
           static_cast<int>(revive_jobid));
  d += line;
  if (mp_dkfile != nullptr) {
    d += "dkfile=1\n";
  } else {
    d += "dkfile=0\n";
    d += pm_pools_used ? "pool=1\n" : "pool=0\n";
    // Only a job built from jobstr needs its text saved; with mp_dkfile just the flag dkfile=1 is
    // recorded.
    if (pm_write_new_file(jobrun_jcffile, jobstr.data(), static_cast<int>(jobstr.size())) != 0) return -1;
  }
  snprintf(line, sizeof line, "mpi_instances=%d\nqmsg_instances=%d\n", t0.mpi_instances, t0.qmsg_instances);
  d += line;
  if (t0.mpi_mode) d += "mpi_mode=" + std::to_string(t0.mpi_mode) + "\n";
  if (t0.qmsg_mode) d += "qmsg_mode=" + std::to_string(t0.qmsg_mode) + "\n";
  if (pm_write_new_file(jobrun_datfile, d.data(), static_cast<int>(d.size())) != 0) return -1;
  std::string h;
  for (int t = 0; t < nprocs; ++t) h += std::string(nodes[t].name) + "\n";
  return pm_write_new_file(jobrun_hfile, h.data(), static_cast<int>(h.size()));
}

}  // namespace

int pm_dk_alloc(int *nprocs) {
  if (alloc_mode == PM_ALLOC_SCHEDULER && mode1_preparation(nprocs) != 0) return -1;
  // mode1_preparation sets this flag for scheduler mode; host list jobs get it here. Without it
  // pm_dk_release would leave the job open.
  if (alloc_mode != PM_ALLOC_SCHEDULER && !mp_batch) interactive_dk = 1;
  if (pm_dk_load() != 0) return -1;
  if (pm_dk_version(!mp_batch) != 0) return -1;
  return mp_batch ? batch_job(nprocs) : interactive_job(nprocs);
}

void pm_dk_release() {
  // The release clears both pointers at its end, so a second call returns here.
  if (!interactive_dk || rum || dk_funcs == nullptr || mgmt_obj == nullptr) return;
  int rc = dk_fn<dk_close_fn>(DK_CLOSE)(mgmt_obj);
  _sayDebug_noX(2, "Return code from dk_close: %d", rc);
  if (rc == DK_CLOSE_NOT_RUN && !dk_job_not_run) {
    char *reason = nullptr;
    // The reason has to be read before the job is deallocated. Without a step, r is -1 and message
    // 157 is printed instead.
    int r = step_obj != nullptr ? dk_fn<dk_get_data_fn>(DK_GET_DATA)(step_obj, DK_STEP_REASON, &reason) : -1;
    if (r != 0)
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 157, r, static_cast<int>(DK_STEP_REASON));
    else
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 366, pm_dk_name(), reason != nullptr ? reason : "");
  }
  dk_fn<dk_deallocate_job_fn>(DK_DEALLOCATE_JOB)(mgmt_obj);
  mgmt_obj = nullptr;
  // Unloading comes last, since the calls above run code of this library.
  dlclose(dk_funcs);
  dk_funcs = nullptr;
}
