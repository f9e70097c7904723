// cadence: switches the processes of one job on one node between a high
// round-robin priority and the lowest normal priority on a fixed period.
// The program's state, its rules (class file, derived times, records, the
// process table, the owner check) and its passes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

// ---- exit codes ------------------------------------------------------------
enum cad_exit_code {
  CAD_OK = 0,
  CAD_BAD_ARGC = 1,
  CAD_BAD_PID = 2,
  CAD_NO_SETUID = 3,
  CAD_FILE_MODE = 4,
  CAD_FILE_MISSING = 5,
  CAD_NO_MATCH = 6,
  CAD_OWN_PRIORITY = 7,
  CAD_NO_PIPE_ENV = 12,
  CAD_NO_HANDLER = 13,
  CAD_SIGNAL = 15,
  CAD_POLL_ERROR = 16,
  CAD_SELECT_ERROR = 17,
  CAD_EOF = 18,
  CAD_READ_ERROR = 19,
  CAD_RAISE_NEW = 20,
  CAD_RAISE_PASS = 22,
  CAD_LOWER_PASS = 23,
  CAD_NOT_OWNER = 628,
  CAD_STATUS_OPEN = 629,
  CAD_STATUS_READ = 630,
};

// ---- scheduling parameters ----------------------------------------------------
struct cad_params {
  int high_priority = 1;
  int low_priority = 0;  // always 0: normal scheduling at nice 19
  float percent_high = 95.0f;
  float adjust_period = 10.0f;  // seconds
  int mylevel = 31;             // cadence's own round-robin priority
};

// One "MINIMUM" or "MAXIMUM" row of the class file.
struct cad_bound {
  int hipri = 0, lopri = 0;
  float percentage = 0.0f, period = 0.0f;
  bool seen = false;      // a row of that kind was seen
  bool complete = false;  // a row with all four numbers was taken
};

// A literal value hipri:lopri:pct:period; every field 0 until parsed.
struct cad_literal {
  int hipri = 0, lopri = 0;
  float percentage = 0.0f, period = 0.0f;
};

// The round-robin range of this system.
struct cad_rr_range {
  int min = 1, max = 99;
};

// Derived times in milliseconds.
struct cad_times {
  double period = 0, downtime = 0, uptime = 0;
};

constexpr int CAD_VALUE_MAX = 47;      // priority value as used and logged
constexpr int CAD_LOGPATH_MAX = 159;   // characters of MP_CADENCE_LOG_FILE used
constexpr int CAD_LINE_MAX = 1023;     // class file line
constexpr int CAD_STATUS_MAX = 255;    // bytes of /proc/PID/status read
constexpr int CAD_RECORD_SIZE = 32;    // control pipe record
constexpr int CAD_TABLE_STEP = 32;     // growth of the process table
constexpr int CAD_SLICE_MS = 500;      // longest single wait of a phase

// The shortest period the cycle keeps, 10 ms (in seconds, as the class file
// and the explicit form give it): below it the raise and lower passes, their
// log lines and the waits would take the whole period, and cadence, running
// above the tasks, would spin.
constexpr float CAD_PERIOD_MIN_S = 0.01f;
// The longest period: its phases must fit 64-bit milliseconds (below 2^63).
constexpr double CAD_PERIOD_MAX_MS = 9223372036854775807.0;

// ---- log (cadence_log.cpp) ---------------------------------------------------
extern FILE *logfile;  // the open log, or nullptr

// Writes one formatted text to the log when it is open, and flushes it.
void cad_log(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Opens the log at path with the credentials uid/gid (and their groups):
// a new regular file only, no symbolic link, mode 0600.  nullptr when it
// cannot be opened: the program then runs without a log.
FILE *cad_open_log(const char *path, uid_t uid, gid_t gid);

// ---- rules (cadence_rules.cpp) -------------------------------------------------
// The process id argument: its leading decimal number.  Returns 0 when there
// is none, it does not fit, or it is not above 0.
int cad_parse_pid_arg(const char *text);

// The priority value as used: at most 47 characters, cut at the first blank.
void cad_cut_value(const char *arg, char out[CAD_VALUE_MAX + 1]);

// True when value has the literal form (holds a colon); the fields are then
// split into *lit (a missing field stays 0).
bool cad_parse_literal(const char *value, cad_literal *lit);

// Reads the class file stream for user and value.  On a match the match's
// values are in *p; otherwise the literal is bounded by the bound rows.
// Returns 0, or CAD_NO_MATCH (its line written).  Log lines go to the log.
int cad_read_classes(FILE *in, const char *user, const char *value, const cad_literal &lit, const cad_rr_range &rr,
                     cad_params *p);

// Values the cycle cannot run with (a period shorter than
// CAD_PERIOD_MIN_S or too long for 64-bit milliseconds, a percentage
// outside 0 to 100, numbers that are not finite): false.
bool cad_params_usable(const cad_params &p);

cad_times cad_derive_times(const cad_params &p);

// Milliseconds from now_ms (since the epoch) to the next whole multiple of
// period_ms, truncated; the period count is a 64-bit integer.
int64_t cad_ms_to_boundary(double now_ms, double period_ms);

// A control pipe record (text up to its first NUL): the process id in *pid
// and whether it adds a process (false: no leading number, a second number
// of -1, or a process id not above 0).
bool cad_parse_record(const char *text, int *pid);

// The real user id on the "Uid:" line (at a line start) of a status text of
// len bytes.  Returns false when there is no such line or number.
bool cad_status_uid(const char *text, int len, long *uid);

// ---- the process table ---------------------------------------------------------
// Ids in the order first given, without duplicates.  The array and the
// count are published atomically, so that the fault handler always sees a
// consistent table.
struct cad_pid_table {
  std::atomic<int *> pids{nullptr};
  std::atomic<int> count{0};
  int room = 0;
};
extern cad_pid_table multiple_pid_record;

// Appends pid unless it is there.  Returns 0, or -1 when the table cannot grow.
int pm_add_user_pid(cad_pid_table *t, int pid);
void cad_table_free(cad_pid_table *t);

// ---- owner check and scheduling (cadence_sched.cpp) ------------------------------
// Checks that process pid belongs to owner_uid: 0, or 628, 629 or 630 with
// their lines written to the log.
int cad_check_owner(int pid, uid_t owner_uid);

// Gives process pid (0: cadence itself) the priority: above 0 the policy
// with that priority, else normal scheduling at nice 19.  0 or -1 (errno
// kept, the failing call's line in the log).
int pm_setpriority(int pid, int priority, int policy);

extern int doit;       // the duty cycle runs while set
extern int exit_code;  // the code when the cycle stops
extern int last_pid;   // process id last handled (log lines)
extern cad_params params;

void pm_mult_raise_priority();
void pm_mult_lower_priority();

// Writes the exit line, closes the log and ends with code.
[[noreturn]] void doexit(int code);

// ---- signals (cadence_signals.cpp) -------------------------------------------------
// Installs the handlers; returns 0, or CAD_NO_HANDLER with its line written.
int pri_setup_sighandlers();
// Read end of the pipe on which handled signals arrive (one byte each).
int cad_signal_fd();
// The signal number waiting in the signal pipe, or 0.
int cad_take_signal();
