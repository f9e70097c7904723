// The daemon's reading of the start block: the values it keeps from the
// records, the job's environment, and the order of the daemon's start-up
// after the block.
#pragma once

#include <cstdint>

// ---- values of the start block -----------------------------------------------
extern int userid;                    // USERID
extern char *username;                // USERNAME, deciphered
extern int groupid;                   // GROUPID, deciphered
extern char *groupname;               // GROUPNAME
extern char *pwd;                     // PWD
extern int priority;                  // PRIORITY
extern int ib_instances;              // IB_INSTANCES
extern int envc;                      // ENVC
extern char **env;                    // the environment records while they are read
                                      // (then kept by pm_jobd_jobenv.h)
extern int jobdlog_wanted;            // JOBDLOG: bit 0 keeps the log
extern int nprocs;                    // NPROCS (also in mp_procs)
extern int wtab_count_mpi;            // LOAD_WTAB, first number
extern int wtab_count_qmsg;           // LOAD_WTAB, second line
extern int user_space;                // USER_SPACE
extern int newjob;                    // NEWJOB
extern char *libpath_value;           // LIBPATH
extern char *ld_library_path_value;   // LD_LIBRARY_PATH
extern int home_version;              // VERSION
extern int home_qssec;                // SECONHOME (0 when absent)
extern int masters_count;             // MASTERS as received (num_masters is
                                      // then the size of the daemon table,
                                      // nextSpawn the number of children)
extern int smpoptscount;              // SMPOPTSCOUNT of a non-root daemon

// One queue-pair instance of IB_INSTANCES (used by the task requests).
struct jobd_inst_data {
  int32_t handle;    // the instance's handle, -1 while the record is free
  int32_t count;     // task count announced with its data
  char *data;        // heap copy of the whole SSM_QV_INFO payload
  int32_t len;       // its length
  int32_t nwaiters;  // local tasks waiting for the data
  int *waiters;      // nprocs entries: the waiting tasks' indexes, -1 free
  int32_t room;      // entries of waiters (NPROCS when the record was made)
};
extern jobd_inst_data *inst_data;

// Settings taken after the block.
extern int revive_ckpt_enabled;       // MP_I_CHECKPOINT is "yes"
extern int mpmd;                      // MP_PGMMODEL is "MPMD"

// Bounds of the values the reader accepts.
constexpr int JOBD_MAX_IB_INSTANCES = 256;

// ---- reading -----------------------------------------------------------------------
// The text of the block before its TASKS record becomes env_buf (what the
// daemon passes on to its child daemons).  Records are split in place.
// Returns 0 when every record was read, a positive catalog message number
// for a check that failed (reported by the caller), or -1 when the failure
// was already reported; a fan-out reading error returns its negative code
// below -1 (the exit status).
int jobd_parse_start_block(char *payload, int len);

// The USERNAME value decoded from its hex digits and deciphered with the
// key text and number (a new text).
char *jobd_decode_username(const char *hex, const char *keytext, int keynum);

// A number in a record: strtol's reading of the text.  Sets *out and returns
// true when it fits in 32 bits; false for a value out of that range.
bool jobd_record_number(const char *text, int *out);
// "Not a number": below 1 and the text does not begin with "0" (an
// out-of-range number counts as not a number as well).
bool jobd_not_a_number(const char *text, int *out);

// Reads one environment record at *pos (length, blank, text that may span
// lines); returns the new string or nullptr when the length is not a number
// or out of range.  *pos moves past the record.
char *jobd_read_env_record(char **pos, const char *end);

// Renames the log after the job id, once the peer passed the checks.
void jobd_rename_log_for_job();

// The daemon's start-up from the first frame on (never returns).
[[noreturn]] void jobd_start_up_after_block();
