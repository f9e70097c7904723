// The job text of an interactive scheduler job: the description of the
// job's nodes, tasks, network use and affinity that the scheduler parses,
// built once per run, and its copy in MP_SAVE_DKFILE.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "pm_alloc.h"
#include "pm_alloc_dk.h"
#include "pm_common.h"
#include "pm_common_options.h"
#include "pm_jobrun.h"

// Builds the scheduler's job description as one text in jobstr, a line at a time, from the option
// globals and the first entry of the node table. setup_job_string first refuses values that would
// break the line format, then clears jobstr and appends the directives, closing with the queue
// line. The helpers for network, bulk transfer and affinity append to the same text through add,
// so the order of their calls is the order of the lines. pm_save_dkfile writes whatever jobstr
// holds at that moment, so it belongs after the last append.
std::string jobstr;
char *dk_class = nullptr;
char *account = nullptr;

namespace {

void add(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void add(const char *fmt, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  jobstr_add(line);
}

// A value that goes into the text may not hold a newline or a double quote:
// either would add a directive or change one.
bool refused(const char *what, const char *value) {
  // A null value passes, since it stands for a setting that is not given; setup_job_string relies
  // on this when it passes null for instances that were not set.
  if (value == nullptr || strpbrk(value, "\n\r\"") == nullptr) return false;
  char text[512];
  snprintf(text, sizeof text,
           "The %s value cannot be written into the job description: it holds a newline or a double quote.\n", what);
  _sayMessage_noX(MSG_ERROR, jobrun_cat, 551, text);
  return true;
}

// Empty text counts as not numeric: "12" gives true, "" and "12a" give false. The cast to unsigned
// char is needed because isdigit is undefined for negative values.
bool digits_only(const char *s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s)
    if (!isdigit(static_cast<unsigned char>(*s))) return false;
  return true;
}

bool user_space() { return mp_cnxlib != nullptr && strcmp(mp_cnxlib, "us") == 0; }

const char *node_usage_word() {
  // Only the first task's flags are read, and shared wins if both CPU bits are set. With neither
  // bit the result is null, and the node_usage line is left out.
  int f = nodes[0].flags;
  if (f & NODE_MULTIPLE_CPU) return "shared";
  if (f & NODE_UNIQUE_CPU) return "not_shared";
  return nullptr;
}

const char *adapter_word() {
  // A handed-over user space allocation is not_shared unless MP_ADAPTER_USE is in the environment.
  // Otherwise the adapter flags decide, then the CPU usage word, and at last an empty text that
  // leaves the field blank between its commas.
  if (alloc_mode == PM_ALLOC_HANDED_OVER && user_space() && getenv("MP_ADAPTER_USE") == nullptr) return "not_shared";
  int f = nodes[0].flags;
  if (f & NODE_SHARED_ADAPTER) return "shared";
  if (f & NODE_DEDICATED_ADAPTER) return "not_shared";
  const char *w = node_usage_word();
  return w != nullptr ? w : "";
}

void network_line(const char *layer, int rdma) {
  const char *device = mp_cnxdevice != nullptr ? mp_cnxdevice : "";
  // A device the user set is kept; without one, user space always asks for sn_all, even if
  // mp_cnxdevice holds some other value.
  if (user_space() && !cnxdevice_set) {
    device = "sn_all";
    char ts[32];
    _sayDebug_noX(1, "%s Using sn_all as cnxdevice for User Space job", formTime(ts, sizeof ts));
  }
  // This piece has no newline; one of the branches below must end the line. With sn_all,
  // not_shared, us, two instances and an rdma of 4 at level dk_331 the whole reads "#@ network.mpi
  // = sn_all,not_shared,us,,instances=2,rcxtblocks=4".
  add("#@ network.%s = %s,%s,%s", layer, device, adapter_word(), mp_cnxlib != nullptr ? mp_cnxlib : "");
  bool inst = instances_set && mp_instances != nullptr;
  bool count = rdma != PM_UNSET;
  if (dk_331) {
    if (inst) {
      add(",,instances=%s", mp_instances);
      if (count)
        add(",rcxtblocks=%d\n", rdma);
      else
        add("\n");
    } else if (count) {
      // The third comma holds the empty place of the instances item, so rcxtblocks stays in the
      // same position with or without it.
      add(",,,rcxtblocks=%d\n", rdma);
    } else {
      add("\n");
    }
  } else if (inst) {
    // Below level dk_331 the rdma count is not written at all, only the instances.
    add(",,instances=%s\n", mp_instances);
  } else {
    add("\n");
  }
}

void network_lines() {
  // No network line is needed for plain ip over a shared adapter, as long as the user chose
  // neither a device nor instances; either choice brings the line back.
  bool skip = mp_cnxlib != nullptr && strcmp(mp_cnxlib, "ip") == 0 && strcmp(adapter_word(), "shared") == 0 &&
              !instances_set && !cnxdevice_set;
  switch (mp_msg_api) {
    case 1:
      if (!skip) network_line("mpi", mp_rdma_count_mpi);
      break;
    case 2:
      if (!skip) network_line("qmsg", mp_rdma_count_qmsg);
      break;
    case 4:
      // The combined layer takes its block count from the mpi setting.
      if (!skip) network_line("mpi_qmsg", mp_rdma_count_mpi);
      break;
    case 3:
      // Both layers get a line of their own with their own rdma count, whatever skip says.
      network_line("qmsg", mp_rdma_count_qmsg);
      network_line("mpi", mp_rdma_count_mpi);
      break;
    default:
      break;
  }
}

void bulkxfer_line() {
  // A named mode, compared without regard to case, outranks mp_use_bulk_xfer; a null or unknown
  // mode falls through to YES or NO. Each return ends the function, so exactly one bulkxfer line
  // is written.
  const char *m = mp_rdma_mode;
  if (m != nullptr && strcasecmp(m, "user") == 0) return add("#@ bulkxfer = USER\n");
  if (m != nullptr && strcasecmp(m, "full") == 0) return add("#@ bulkxfer = FULL\n");
  if (m != nullptr && strcasecmp(m, "implicit") == 0) return add("#@ bulkxfer = IMPLICIT\n");
  add("#@ bulkxfer = %s\n", mp_use_bulk_xfer == 1 ? "YES" : "NO");
}

const char RSET[] = "#@ RSET = RSET_MCM_AFFINITY\n";

// The thread count of a CORE:n or CPU:n affinity: OMP_NUM_THREADS, else the
// parthds item of QZSMPOPTS (then exported as OMP_NUM_THREADS).
void thread_count() {
  const char *omp = getenv("OMP_NUM_THREADS");
  if (omp != nullptr) {
    int n = atoi(omp);
    // The environment wins over the option, and message 388 tells the user when the two differ.
    if (n != mp_parallel_threads) {
      _sayMessage_noX(MSG_ATTENTION, jobrun_cat, 388, n, mp_parallel_threads);
      mp_parallel_threads = n;
    }
    return;
  }
  const char *smp = getenv("QZSMPOPTS");
  const char *item = smp != nullptr ? strstr(smp, "parthds") : nullptr;
  if (item == nullptr && smp != nullptr) item = strstr(smp, "PARTHDS");
  if (item != nullptr && (item = strchr(item, '=')) != nullptr) {
    // atoi stops at the first character that is no digit, so "parthds=4:stack=1" gives 4.
    int n = atoi(item + 1);
    if (n != mp_parallel_threads) {
      _sayMessage_noX(MSG_ATTENTION, jobrun_cat, 389, n, mp_parallel_threads);
      mp_parallel_threads = n;
    }
  }
  // This is reached even when QZSMPOPTS names no count; the exported value is then the
  // mp_parallel_threads already in force.
  char text[16];
  snprintf(text, sizeof text, "%d", mp_parallel_threads);
  pm_putenv("OMP_NUM_THREADS", text);
}

void affinity_lines() {
  if (!dk_331) return;
  const char *a = mp_task_affinity != nullptr ? mp_task_affinity : "-1";
  if (strncmp(a, "-1", 2) == 0) {
    _sayDebug_noX(1, "Affinity is not requested; MP_TASK_AFFINITY: -1");
    return;
  }
  // A list of MCMs that is already in use rules out affinity directives; the user gets message 211
  // and the job goes on without them.
  if (mp_mcm_list_used == 1) {
    _sayMessage_noX(MSG_ATTENTION, jobrun_cat, 211);
    return;
  }
  char c0 = static_cast<char>(toupper(static_cast<unsigned char>(a[0])));
  char c1 = static_cast<char>(toupper(static_cast<unsigned char>(a[1])));
  if (c0 == 'S') {
    add("%s#@ MCM_AFFINITY_OPTIONS = MCM_ZAD_PREF MCM_DISTRIBUTE\n", RSET);
  } else if (c0 == 'M') {
    add("%s#@ MCM_AFFINITY_OPTIONS = MCM_MEM_PREF MCM_ZAD_NONE MCM_DISTRIBUTE\n", RSET);
  }
  // With MP_RMLIB in the environment, only the S and M lines above are written; the core and cpu
  // requests below are left out.
  if (getenv("MP_RMLIB") != nullptr) return;
  bool core = mp_task_core != PM_UNSET, cpu = mp_task_cpu != PM_UNSET;
  if (!core && !cpu) {
    if (c0 != 'C') return;
    add("%s", RSET);
    // Below level dk_342 a bare CORE or CPU request becomes a general memory preference with
    // message 377. From that level on, the second letter picks core(1) or cpu(1).
    if (!dk_342) {
      add("#@ MCM_AFFINITY_OPTIONS = MCM_MEM_PREF MCM_ZAD_NONE MCM_DISTRIBUTE\n");
      _sayMessage_noX(MSG_ATTENTION, jobrun_cat, 377);
    } else if (c1 == 'O' || c1 == 'P') {
      add("#@ MCM_AFFINITY_OPTIONS = MCM_MEM_PREF MCM_ZAD_NONE MCM_ACCUMULATE\n");
      add("#@ task_affinity = %s(1)\n", c1 == 'O' ? "core" : "cpu");
    }
    return;
  }
  // This has to come before the parallel_threads line, because it may change mp_parallel_threads.
  // With mp_task_core 2 and OMP_NUM_THREADS=4 the lines say core(2) and parallel_threads = 4.
  thread_count();
  add("%s#@ MCM_AFFINITY_OPTIONS = MCM_MEM_PREF MCM_ZAD_NONE \n", RSET);
  if (core)
    add("#@ task_affinity = core(%d)\n", mp_task_core);
  else
    add("#@ task_affinity = cpu(%d)\n", mp_task_cpu);
  add("#@ parallel_threads = %d\n", mp_parallel_threads);
}

// The checkpoint directory: MP_CKPTDIR when absolute, else below the
// working directory.
std::string checkpoint_directory() {
  // With a working directory of /work, "ckpt" gives /work/ckpt and an unset variable gives /work.
  // If getcwd fails, "." takes its place.
  const char *d = getenv("MP_CKPTDIR");
  if (d != nullptr && d[0] == '/') return d;
  char cwd[4096];
  std::string base = getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
  return d == nullptr ? base : base + "/" + d;
}

}  // namespace

void jobstr_add(const char *text) { jobstr += text; }

int setup_job_string() {
  // The first entry is enough, since a pool line in the host file gives every task the same pool.
  const char *pool = nodes[0].pool[0] != '\0' ? nodes[0].pool : nullptr;
  // The checks run before jobstr is cleared, so a refusal returns -1 and leaves the earlier text
  // as it was. The first refused value ends the chain, so there is one message at most.
  if (refused("pool name", pool) || refused("MP_CNXDEVICE", mp_cnxdevice) || refused("MP_CNXLIB", mp_cnxlib) ||
      refused("MP_INSTANCES", instances_set ? mp_instances : nullptr) || refused("class", dk_class) ||
      refused("account", account))
    return -1;
  jobstr.clear();
  add("#@ job_type = parallel\n");
  add("#@ environment = COPY_ALL\n");
  if (ckpt_ev_set) add("#@ hivefold_job = yes\n#@ checkpoint = yes\n#@ ckpt_subdir = %s\n", checkpoint_directory().c_str());
  if (pm_pools_used && pool != nullptr) {
    // A pool of "3" gives (Pool == 3), while "fast" gives (Feature == "fast").
    if (digits_only(pool))
      add("#@ requirements = (Pool == %s)\n", pool);
    else
      add("#@ requirements = (Feature == \"%s\")\n", pool);
  }
  if (mp_rmpoolname != nullptr && alloc_mode == PM_ALLOC_SCHEDULER) {
    add("#@ node = %d\n", mp_nodes);
    if (mp_tasks_per_node != PM_UNSET)
      add("#@ tasks_per_node = %d\n", mp_tasks_per_node);
    else
      add("#@ total_tasks = %d\n", mp_procs);
  } else if (pm_pools_used) {
    // A pool without a scheduler node count gets one node per task: 8 tasks ask for 8 nodes and 8
    // tasks in total.
    add("#@ node = %d\n", mp_procs);
    add("#@ total_tasks = %d\n", mp_procs);
  }
  if (const char *w = node_usage_word()) add("#@ node_usage = %s\n", w);
  network_lines();
  bulkxfer_line();
  affinity_lines();
  if (dk_class != nullptr) add("#@ class = %s\n", dk_class);
  if (account != nullptr && account[0] != '\0') add("#@ account_no = %s\n", account);
  // The queue line closes the description, so a new directive must be added above it.
  add("#@ queue\n");
  char ts[32];
  _sayDebug_noX(1, "%s Job Command String:\n%s", formTime(ts, sizeof ts), jobstr.c_str());
  // The result is ignored on purpose of the flow: a copy that cannot be saved costs a message, not
  // the job.
  pm_save_dkfile(mp_save_dkfile);
  return 0;
}

int pm_save_dkfile(const char *path) {
  if (path == nullptr || path[0] == '\0') return 0;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  int err = fd < 0 ? -1 : pm_write_all(fd, jobstr.data(), static_cast<int>(jobstr.size()));
  // Some file systems report a failed write only at close, so its result counts as well.
  if (fd >= 0 && close(fd) != 0) err = -1;
  if (err != 0) {
    _sayMessage_noX(MSG_ATTENTION, jobrun_cat, 397, path);
    return 1;
  }
  return 0;
}
