// The launcher's settings: one global per option, filled from the command
// line and the MP_ environment variables by pm_parse_args.
#pragma once

#include <cstdint>

// The value of a setting that was not given.
constexpr int PM_UNSET = INT32_MIN;

// Standard output mode (else a task number).
constexpr int PM_STDOUT_ORDERED = -2;
constexpr int PM_STDOUT_UNORDERED = -3;
// Standard input mode (else a task number).
constexpr int PM_STDIN_ALL = -1;
constexpr int PM_STDIN_NONE = -9;
// Program model.
constexpr int PM_PGM_SPMD = 1;
constexpr int PM_PGM_MPMD = 0;
// CPU use (0: not given).
constexpr int PM_CPU_MULTIPLE = 8;
constexpr int PM_CPU_UNIQUE = 4;
// Adapter use (0: not given).
constexpr int PM_ADAPTER_DEDICATED = 1;
constexpr int PM_ADAPTER_SHARED = 2;
// Message API bits.
constexpr int PM_MSG_API_MPI = 1;
constexpr int PM_MSG_API_QMSG = 2;
constexpr int PM_MSG_API_MPI_QMSG = 4;
// The retry value "wait".
constexpr int PM_RETRY_WAIT = -9999999;

// Results of pm_parse_args.
constexpr int PM_PARSE_OK = 0;
constexpr int PM_PARSE_BAD = -1;   // one or more values were reported as bad
constexpr int PM_PARSE_STOP = 1;   // parsing stopped at once

// ---- numeric settings -----------------------------------------------------
// mp_procs (pm_tables.h) and mp_infolevel (pm_common.h) are defined here too.
extern int mp_retry;
extern int mp_retrycount;
extern int mp_pulse;
extern int mp_stdoutmode;
extern int mp_stdinmode;
extern int mp_qmsg_trace_level;
extern int mp_intrdelay;
extern int mp_polling_interval;
extern int mp_retransmit_interval;
extern int mp_ack_thresh;
extern int mp_udp_packet_size;
extern int mp_rexmit_buf_size;
extern int mp_rexmit_buf_cnt;
extern int mp_nodes;            // PM_UNSET when not given
extern int mp_tasks_per_node;   // PM_UNSET when not given
extern int mp_rc_max_qp;
extern int mp_mc_inet_addr_len;
extern int mp_mc_inet_port;
extern int mp_timeout;
extern int mp_io_buffer_size;   // bytes
extern int mp_rfifo_size;       // bytes
extern int mp_rdma_count_mpi;   // PM_UNSET when not given
extern int mp_rdma_count_qmsg;  // PM_UNSET when not given

// ---- YES/NO settings: 1 YES, 0 NO ----------------------------------------
extern int mp_resd;             // -1: not given
extern int mp_newjob;
extern int mp_jobdlog;
extern int mp_labelio;
extern int mp_corefile_sigterm;
extern int mp_io_errlog;
extern int mp_rc_use_lmc;
extern int mp_use_mc;
extern int mp_use_bulk_xfer;
extern int mp_priority_log;
extern int mp_priority_ntp;
extern int mp_debug_notimeout;
extern int mp_use_isfifo;
extern int mp_xbr_interrupt;
extern int mp_single_thread;
extern int mp_shared_memory;
extern int mp_hints_filtered;
extern int mp_sync_qp;
extern int mp_affinity_stripe;
extern int mp_noarglist;

// ---- keyword settings ----------------------------------------------------
extern char *mp_cnxlib;         // "ip", "us", another text, or none
extern int mp_pgmmodel;         // PM_PGM_SPMD / PM_PGM_MPMD
extern int mp_cpu_use;          // PM_CPU_* or 0
extern int mp_adapter_use;      // PM_ADAPTER_* or 0
extern char *mp_wait_mode;
extern char *mp_clock_source;
extern char *mp_devtype;        // none when not given
extern int mp_devnum;           // adapter device number for task environments
extern char *mp_mpi_stripe_flags;
extern char *mp_qmsg_stripe_flags;
extern char *mp_statistics;
extern char *mp_rdma_mode;
extern int mp_msg_api;          // PM_MSG_API_* bits
extern int mp_corefile_format;

// ---- text settings (none: nullptr) ---------------------------------------
extern char *mp_hostfile;       // none: no host list file
extern char *mp_cnxdevice;
extern char *mp_cnxlibpath;
extern char *mp_savehostfile;
extern char *mp_cmdfile;
extern char *mp_rmpoolname;
extern char *mp_coredir;
extern char *mp_profdir;
extern char *mp_ionodefile;
extern char *mp_dkfile;
extern char *mp_save_dkfile;
extern char *mp_physnet;
extern char *mp_priority_log_name;
extern char *mp_priority_log_dir;
extern char *mp_jobdlog_dir;
extern char *mp_mc_inet_base_addr;
extern char *mp_mc_inet_base_addrv6;
extern char *mp_printenv;
extern char *mp_buffer_mem;
extern char *mp_cc_buf_mem;
extern char *mp_msg_envelope_buf;
extern char *mp_eager_limit;
extern char *mp_thread_stacksize;
extern char *mp_bulk_min_msg_size;
extern char *mp_bulk_xfer_chunk_size;
extern char *mp_bulk_xfer_recv_conn;
extern char *mp_cc_scratch_buf;
extern char *mp_instances;      // "MAX" or a count, as given

// ---- task affinity ---------------------------------------------------------
extern char *mp_task_affinity;  // the text as given
extern int mp_task_core;        // PM_UNSET unless CORE:n
extern int mp_task_cpu;         // PM_UNSET unless CPU:n
extern int mp_parallel_threads; // PM_UNSET unless CORE:n / CPU:n
extern int mp_mcm_list_used;    // PM_UNSET, or 1 for a list of numbers

// ---- markers ---------------------------------------------------------------
extern int procs_set;
extern int cnxlib_set;
extern int cnxdevice_set;
extern int msg_api_set;
extern int instances_set;
extern int retry_wait;          // 1 after a retry value "wait"
extern int mp_batch;            // 1 when the job runs as a batch-scheduler job

// Parses the command line (flags removed when delete_flag is set) and the
// environment into the settings.  Returns PM_PARSE_OK, PM_PARSE_BAD or
// PM_PARSE_STOP; *argc becomes the number of entries kept.
int pm_parse_args(int *argc, char **argv, int delete_flag);

// Removes (delete_flag set) or skips the entry at *index; *remaining drops
// by one.
void pm_delete_arg(int delete_flag, int *index, int *remaining, int *argc, char **argv);

// Restores every setting to its value before parsing (for tests).
void pm_options_reset();

// Runs the companion program of "-v" at path, without arguments, and waits
// for it.  Returns 0 when it ran, -1 when it could not be started.
int pm_run_companion(const char *path);
