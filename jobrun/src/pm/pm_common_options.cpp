// The launcher's settings and pm_parse_args: the command line (pass 1),
// then the MP_ environment variables (pass 2).
#include "pm_common_options.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pm_common.h"
#include "pm_common_checks.h"
#include "pm_common_options_int.h"
#include "pm_paths.h"
#include "pm_tables.h"
#include "sayMessage.h"
#include "x_compat_linux.h"

// ---- the settings ---------------------------------------------------------
int mp_procs = 1;
int mp_infolevel = 1;
int mp_retry, mp_retrycount, mp_pulse, mp_stdoutmode, mp_stdinmode, mp_qmsg_trace_level;
int mp_intrdelay, mp_polling_interval, mp_retransmit_interval;
int mp_ack_thresh, mp_udp_packet_size, mp_rexmit_buf_size, mp_rexmit_buf_cnt;
// PM_UNSET is INT32_MIN, which keeps "not given" distinct from 0 and from ordinary values.
int mp_nodes = PM_UNSET, mp_tasks_per_node = PM_UNSET;
int mp_rc_max_qp, mp_mc_inet_addr_len, mp_mc_inet_port, mp_timeout;
int mp_io_buffer_size, mp_rfifo_size;
int mp_rdma_count_mpi = PM_UNSET, mp_rdma_count_qmsg = PM_UNSET;

int mp_resd = -1;
int mp_newjob, mp_jobdlog, mp_labelio, mp_corefile_sigterm, mp_io_errlog;
int mp_rc_use_lmc, mp_use_mc, mp_use_bulk_xfer, mp_priority_log, mp_priority_ntp;
int mp_debug_notimeout, mp_use_isfifo, mp_xbr_interrupt, mp_single_thread;
int mp_shared_memory, mp_hints_filtered;
int mp_sync_qp = 1;
int mp_affinity_stripe, mp_noarglist;

// These are writable arrays because the settings are plain char pointers. They are static storage,
// so the initial mp_cnxlib and mp_hostfile must not be passed to free.
static char cnxlib_initial[3] = "ip";
static char hostfile_initial[12] = "./host.list";
char *mp_cnxlib = cnxlib_initial;
int mp_pgmmodel, mp_cpu_use, mp_adapter_use;
char *mp_wait_mode, *mp_clock_source, *mp_devtype;
int mp_devnum;
char *mp_mpi_stripe_flags, *mp_qmsg_stripe_flags, *mp_statistics, *mp_rdma_mode;
int mp_msg_api, mp_corefile_format;

char *mp_hostfile = hostfile_initial;
char *mp_cnxdevice, *mp_cnxlibpath, *mp_savehostfile, *mp_cmdfile, *mp_rmpoolname;
char *mp_coredir, *mp_profdir, *mp_ionodefile, *mp_dkfile, *mp_save_dkfile, *mp_physnet;
char *mp_priority_log_name, *mp_priority_log_dir, *mp_jobdlog_dir;
char *mp_mc_inet_base_addr, *mp_mc_inet_base_addrv6, *mp_printenv;
char *mp_buffer_mem, *mp_cc_buf_mem, *mp_msg_envelope_buf, *mp_eager_limit;
char *mp_thread_stacksize, *mp_bulk_min_msg_size, *mp_bulk_xfer_chunk_size;
char *mp_bulk_xfer_recv_conn, *mp_cc_scratch_buf, *mp_instances;

char *mp_task_affinity;
int mp_task_core = PM_UNSET, mp_task_cpu = PM_UNSET, mp_parallel_threads = PM_UNSET;
int mp_mcm_list_used = PM_UNSET;

int procs_set, cnxlib_set, cnxdevice_set, msg_api_set, instances_set, retry_wait, mp_batch;

// A new setting must be added to one of these lists or to the assignments at the end, or it keeps
// its value from the previous parse. Text pointers are dropped without being freed, and variables
// exported to the environment stay set.
void pm_options_reset() {
  // Every text setting without an initial value, and every number that
  // starts at 0, goes back to 0 / none.
  int *zero_ints[] = {
      &mp_retry, &mp_retrycount, &mp_pulse, &mp_stdoutmode, &mp_stdinmode, &mp_qmsg_trace_level,
      &mp_intrdelay, &mp_polling_interval, &mp_retransmit_interval, &mp_ack_thresh,
      &mp_udp_packet_size, &mp_rexmit_buf_size, &mp_rexmit_buf_cnt, &mp_rc_max_qp,
      &mp_mc_inet_addr_len, &mp_mc_inet_port, &mp_timeout, &mp_io_buffer_size, &mp_rfifo_size,
      &mp_newjob, &mp_jobdlog, &mp_labelio, &mp_corefile_sigterm, &mp_io_errlog, &mp_rc_use_lmc,
      &mp_use_mc, &mp_use_bulk_xfer, &mp_priority_log, &mp_priority_ntp, &mp_debug_notimeout,
      &mp_use_isfifo, &mp_xbr_interrupt, &mp_single_thread, &mp_shared_memory,
      &mp_hints_filtered, &mp_affinity_stripe, &mp_noarglist, &mp_pgmmodel, &mp_cpu_use,
      &mp_adapter_use, &mp_devnum, &mp_msg_api, &mp_corefile_format, &procs_set, &cnxlib_set,
      &cnxdevice_set, &msg_api_set, &instances_set, &retry_wait, &mp_batch};
  for (int *p : zero_ints) *p = 0;
  char **no_texts[] = {
      &mp_wait_mode, &mp_clock_source, &mp_devtype, &mp_mpi_stripe_flags, &mp_qmsg_stripe_flags,
      &mp_statistics, &mp_rdma_mode, &mp_cnxdevice, &mp_cnxlibpath, &mp_savehostfile,
      &mp_cmdfile, &mp_rmpoolname, &mp_coredir, &mp_profdir, &mp_ionodefile, &mp_dkfile,
      &mp_save_dkfile, &mp_physnet, &mp_priority_log_name, &mp_priority_log_dir,
      &mp_jobdlog_dir, &mp_mc_inet_base_addr, &mp_mc_inet_base_addrv6, &mp_printenv,
      &mp_buffer_mem, &mp_cc_buf_mem, &mp_msg_envelope_buf, &mp_eager_limit,
      &mp_thread_stacksize, &mp_bulk_min_msg_size, &mp_bulk_xfer_chunk_size,
      &mp_bulk_xfer_recv_conn, &mp_cc_scratch_buf, &mp_instances, &mp_task_affinity};
  for (char **p : no_texts) *p = nullptr;
  int *unset_ints[] = {&mp_nodes, &mp_tasks_per_node, &mp_rdma_count_mpi, &mp_rdma_count_qmsg,
                       &mp_task_core, &mp_task_cpu, &mp_parallel_threads, &mp_mcm_list_used};
  for (int *p : unset_ints) *p = PM_UNSET;
  mp_procs = 1;
  mp_infolevel = 1;
  mp_resd = -1;
  mp_sync_qp = 1;
  // The arrays can be changed through the pointers, so their contents are restored as well as the
  // pointers.
  strcpy(cnxlib_initial, "ip");
  strcpy(hostfile_initial, "./host.list");
  mp_cnxlib = cnxlib_initial;
  mp_hostfile = hostfile_initial;
}

// ---- argument vector ------------------------------------------------------
void pm_delete_arg(int delete_flag, int *index, int *remaining, int *argc, char **argv) {
  // *argc is only read here, as the bound of the shift, and stays at its original value until
  // pm_parse_args lowers it. After a removal *index already points at the next entry. With {p, -a,
  // 3, x, null} and *argc 4, two removals at index 1 leave x at index 1 and nulls behind it.
  if (delete_flag) {
    // Move the later entries, the terminating null entry included, down.
    for (int k = *index; k < *argc; k++) argv[k] = argv[k + 1];
  } else {
    (*index)++;
  }
  (*remaining)--;
}

// Null means no entry is left, which is how the parser notices a flag without its value.
const char *pm_opt_peek(pm_parse_ctx &c) {
  if (c.remaining <= 0) return nullptr;
  return c.argv[c.index];
}

// The count rises even when entries are only skipped; pm_parse_args subtracts it only if
// delete_flag is set.
void pm_opt_take(pm_parse_ctx &c) {
  pm_delete_arg(c.delete_flag, &c.index, &c.remaining, c.argc, c.argv);
  c.removed++;
}

// ---- "-v": the companion program --------------------------------------------
// Runs path without arguments and waits for it.  Returns 0 when it ran, -1
// when it could not be started (after a message on standard error).
int pm_run_companion(const char *path) {
  int pfd[2];
  // The close-on-exec pipe tells a failed start from a program that ran. A successful execv closes
  // the child's write end, so the parent reads end of file; a failed one returns, and the child
  // sends its errno.
  if (pipe2(pfd, O_CLOEXEC) != 0) {
    fprintf(stderr, "jobrun: cannot run %s: %s\n", path, strerror(errno));
    return -1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    fprintf(stderr, "jobrun: cannot run %s: %s\n", path, strerror(errno));
    close(pfd[0]);
    close(pfd[1]);
    return -1;
  }
  if (pid == 0) {
    close(pfd[0]);
    char *args[] = {const_cast<char *>(path), nullptr};
    execv(path, args);
    int err = errno;
    (void)!write(pfd[1], &err, sizeof err);
    // _exit skips the exit handlers and the flushing of stdio buffers copied from the parent,
    // which would otherwise print pending output twice.
    _exit(127);
  }
  // The parent must close its own write end before reading, or the read would never see end of
  // file after a successful start.
  close(pfd[1]);
  int err = 0;
  ssize_t n;
  do {
    n = read(pfd[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  close(pfd[0]);
  int status;
  // Reaps the child in both cases. The status is not examined, so a companion that ran and failed
  // still counts as having run.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof err)) {
    fprintf(stderr, "jobrun: cannot run %s: %s\n", path, strerror(err));
    return -1;
  }
  return 0;
}

// ---- the parse ------------------------------------------------------------
namespace {

// The match is exact and the first matching row wins. The row number indexes the given array,
// which ties a flag to its variable in pass 2.
const pm_option *find_flag(const char *entry, int *row) {
  for (int r = 0; r < pm_options_count; r++) {
    const pm_option &o = pm_options[r];
    if ((o.flag && strcmp(entry, o.flag) == 0) || (o.flag2 && strcmp(entry, o.flag2) == 0)) {
      *row = r;
      return &o;
    }
  }
  return nullptr;
}

// Pass 1.  Returns H_OK or H_STOP.
int parse_command_line(pm_parse_ctx &c, const char *fence, bool *given) {
  // Starts after the program name. Index and remaining must change together through pm_delete_arg;
  // each turn of the loop uses up at least one entry, so it ends.
  c.index = 1;
  c.remaining = *c.argc - 1;
  bool fence_passed = false;
  while (c.remaining > 0) {
    char *entry = c.argv[c.index];
    if (fence_passed || entry == nullptr) {
      pm_delete_arg(0, &c.index, &c.remaining, c.argc, c.argv);
      continue;
    }
    // The fence is tested before the flags, so a fence text that looks like a flag still acts as
    // the fence. It is taken out itself, and the entries behind it are kept unread. The blank
    // exported as MP_FENCE makes a process that inherits this environment skip flag parsing.
    if (fence && strcmp(entry, fence) == 0) {
      pm_opt_take(c);
      pm_putenv("MP_FENCE", " ");
      fence_passed = true;
      continue;
    }
    int row = -1;
    // Words without a leading dash and unknown flags are not errors; they are stepped over and
    // stay in the vector.
    const pm_option *o = entry[0] == '-' ? find_flag(entry, &row) : nullptr;
    if (o == nullptr) {
      pm_delete_arg(0, &c.index, &c.remaining, c.argc, c.argv);
      continue;
    }
    // Taking the flag moves only pointers in the vector, so entry still points at its text for the
    // messages below.
    pm_opt_take(c);
    const char *value = pm_opt_peek(c);
    if (value == nullptr) {
      pm_opt_say(MSG_ERROR, 83, entry, entry);
      c.errors++;
      // Marking the row here also keeps pass 2 from using the variable in place of the incomplete
      // flag, unless the row has O_ALWAYS.
      given[row] = true;
      continue;
    }
    // The next entry is taken as the value whatever it looks like, even if it begins with a dash.
    pm_opt_take(c);
    // In a child such a flag is consumed with its value but not marked as given, so the variable
    // can still supply the setting in pass 2.
    if (c.child && o->child_msg) {
      pm_opt_say(MSG_ATTENTION, o->child_msg, entry, value);
      continue;
    }
    // Set before the value is checked, so a bad flag value is not silently replaced by the
    // environment.
    given[row] = true;
    c.from_flag = true;
    int h = pm_option_value(*o, value, entry, c);
    if (h == H_STOP) return H_STOP;
    // A bad value is only counted and the loop goes on, so one run can report several mistakes.
    if (h == H_BAD) c.errors++;
  }
  return H_OK;
}

// Pass 2, in table order.  Returns H_OK or H_STOP.
int parse_environment(pm_parse_ctx &c, const bool *given) {
  c.from_flag = false;
  for (int r = 0; r < pm_options_count; r++) {
    const pm_option &o = pm_options[r];
    if (o.var == nullptr || (o.flags & O_NEVER)) continue;
    // A flag takes precedence over its variable, except for rows with O_ALWAYS, which are read
    // from the environment in any case.
    if (given[r] && !(o.flags & O_ALWAYS)) continue;
    if (c.child && (o.flags & O_CHILD_SKIP)) continue;
    const char *value = getenv(o.var);
    if (value == nullptr) {
      // Defaults are applied only for rows that get this far, so a value from the command line is
      // not overwritten by a default.
      pm_option_default(o);
      continue;
    }
    int h = pm_option_value(o, value, o.var, c);
    if (h == H_STOP) return H_STOP;
    if (h == H_BAD) c.errors++;
  }
  return H_OK;
}

}  // namespace

// Settles whether flags are parsed at all, then runs the two passes with one context, so errors
// from both add up. The order matters: pass 2 relies on the given markers that pass 1 sets. H_STOP
// from either pass ends the parse at once.
int pm_parse_args(int *argc, char **argv, int delete_flag) {
  pm_parse_ctx c{};
  // Only the presence of the variable counts; even an empty value marks a child.
  c.child = getenv("MP_CHILD") != nullptr;
  c.delete_flag = delete_flag;
  c.argc = argc;
  c.argv = argv;

  bool noarglist = false;
  const char *v = getenv("MP_NOARGLIST");
  if (v != nullptr) {
    // A bad value is counted as an error but leaves flag parsing on, so the remaining options are
    // still checked.
    if (pm_check_bool(v, &mp_noarglist, nullptr, 137, "MP_NOARGLIST", v) != 0)
      c.errors++;
    else
      noarglist = mp_noarglist == 1;
  }

  // A fence that begins with a blank switches flag parsing off.
  char *fence = nullptr;
  bool parse_flags = !noarglist;
  // An empty MP_FENCE sets no fence and leaves flag parsing on. Other text that does not start
  // with a blank or tab is copied, because parse_command_line changes MP_FENCE while the fence is
  // in use.
  if ((v = getenv("MP_FENCE")) != nullptr) {
    if (v[0] == ' ' || v[0] == '\t')
      parse_flags = false;
    else if (v[0] != '\0')
      pm_store_EV(v, &fence);
  }

  // Applies only when "-v" is the sole argument, and ends the process here. Exit code 0 means the
  // companion could be started, not that it succeeded.
  if (*argc == 2 && argv[1] != nullptr && strcmp(argv[1], "-v") == 0)
    exit(pm_run_companion(PM_COMPANION) == 0 ? 0 : 1);

  // One marker per table row, cleared to false, so that when flag parsing is off pass 2 treats
  // every option as not given.
  bool *given = static_cast<bool *>(PM_CALLOC(pm_options_count, sizeof(bool)));
  int h = parse_flags ? parse_command_line(c, fence, given) : H_OK;
  if (h != H_STOP) h = parse_environment(c, given);
  free(given);
  free(fence);
  if (h == H_STOP) return PM_PARSE_STOP;
  // Lowered once, after both passes, because pm_delete_arg needs the original count while it
  // shifts entries. Five entries with one flag and its value removed become three.
  if (delete_flag) *argc -= c.removed;
  return c.errors ? PM_PARSE_BAD : PM_PARSE_OK;
}
