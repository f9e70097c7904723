// Reading the start block: the first frame from the parent (jobrun or a
// parent daemon).  Its records are split in place; the values are kept in
// the daemon's globals, the user identity is deciphered, and the TASKS and TASK_ENV records go
// to the fan-out reader.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pm_b2b.h"
#include "pm_contact.h"
#include "pm_jobd.h"
#include "pm_jobd_auth.h"
#include "pm_jobd_fanout.h"
#include "pm_jobd_jobenv.h"
#include "pm_jobd_limits.h"
#include "pm_jobd_start_block.h"

int userid = 0;
char *username = nullptr;
int groupid = 0;
char *groupname = nullptr;
char *pwd = nullptr;
int priority = 0;
int ib_instances = 0;
jobd_inst_data *inst_data = nullptr;
int envc = 0;
char **env = nullptr;
int jobdlog_wanted = 0;
int nprocs = 0;
int wtab_count_mpi = 0;
int wtab_count_qmsg = 0;
int user_space = 0;
int newjob = 0;
char *libpath_value = nullptr;
char *ld_library_path_value = nullptr;
int home_version = 0;
int home_qssec = 0;
int masters_count = 0;
int smpoptscount = 0;
static char *afstoken = nullptr;  // kept, not used

namespace {

// The reader's position in the payload: strtok's rules (leading
// delimiters are skipped, the delimiter after a token becomes a NUL), with
// the position kept here so that the record offsets are known.
struct block_reader {
  char *pos;
  char *end;     // the payload's terminating NUL
  char *start;   // the payload (split in place)
  const char *original;  // an unsplit copy, for env_buf
  unsigned seen;  // bits of the records met (see required_records)
};

char *next_token(block_reader *r, const char *delims) {
  char *p = r->pos;
  p += strspn(p, delims);
  if (*p == '\0') {
    r->pos = p;
    return nullptr;
  }
  char *e = p + strcspn(p, delims);
  if (*e != '\0') {
    *e = '\0';
    r->pos = e + 1;
  } else {
    r->pos = e;
  }
  return p;
}

// A failure that no catalog message covers: a clear report, and the
// caller ends the daemon.
int block_error(const char *what, const char *value) {
  char text[JOBD_MSGBUF_SIZE];
  snprintf(text, sizeof text, "ERROR: jobd on %s: the start block is malformed: %s%s%.200s", myname, what,
           value ? " " : "", value ? value : "");
  jobd_send_error_text(my_taskid, text);
  return -1;
}

// ---- the records ----------------------------------------------------------------
enum : unsigned {
  SEEN_HOMENAME = 1u << 0,
  SEEN_USERID = 1u << 1,
  SEEN_USERNAME = 1u << 2,
  SEEN_GROUPID = 1u << 3,
  SEEN_GROUPNAME = 1u << 4,
  SEEN_PWD = 1u << 5,
  SEEN_PRIORITY = 1u << 6,
  SEEN_JOBDLOG = 1u << 7,
  SEEN_LIBPATH = 1u << 8,
  SEEN_LD_LIBRARY_PATH = 1u << 9,
  SEEN_TASKS = 1u << 10,
  SEEN_NPROCS = 1u << 11,
  SEEN_IB = 1u << 12,
  SEEN_ENVC = 1u << 13,
};

// The records of the user's identity.  They must come before the TASKS
// record: a daemon passes only that part of the block on to its child
// daemons, so the user it checked is the user they get.
constexpr unsigned IDENTITY_RECORDS = SEEN_HOMENAME | SEEN_USERID | SEEN_USERNAME | SEEN_GROUPID | SEEN_GROUPNAME;

void replace_text(char **slot, const char *value) {
  free(*slot);
  *slot = PM_STRDUP(value);
}

int rec_homename(block_reader *, char *v) {
  replace_text(&homenodename, v);
  jobd_log("HOMENAME: %s\n", homenodename);
  return 0;
}

int rec_userid(block_reader *, char *v) {
  if (jobd_not_a_number(v, &userid)) return 236;
  jobd_log("USERID: %d\n", userid);
  return 0;
}

int rec_username(block_reader *, char *v) {
  free(username);
  username = jobd_decode_username(v, homenodename, userid);
  jobd_log("USERNAME: %s\n", username);
  return 0;
}

int rec_groupid(block_reader *, char *v) {
  char *endp = nullptr;
  errno = 0;
  unsigned long word = strtoul(v, &endp, 16);
  if (endp == v || errno == ERANGE || word > 0xFFFFFFFFul || strchr(v, '-') != nullptr) return 238;
  uint32_t g = static_cast<uint32_t>(word);
  pmb2b(&g, homenodename, static_cast<uint32_t>(userid), PM_B2B_DECIPHER, 4);
  if (static_cast<int32_t>(g) < 0) return 238;
  groupid = static_cast<int32_t>(g);
  jobd_log("GROUPID: %d\n", groupid);
  return 0;
}

int rec_groupname(block_reader *, char *v) {
  replace_text(&groupname, v);
  jobd_log("GROUPNAME: %s\n", groupname);
  return 0;
}

int rec_pwd(block_reader *, char *v) {
  replace_text(&pwd, v);
  jobd_log("PWD: %s\n", pwd);
  return 0;
}

int rec_priority(block_reader *, char *v) {
  int n = 0;
  if (!jobd_record_number(v, &n) || (n == 0 && v[0] != '0')) return 632;
  priority = n;
  jobd_log("PRIORITY: %d\n", priority);
  return 0;
}

int rec_ib_instances(block_reader *r, char *v) {
  int n = 0;
  if (!jobd_record_number(v, &n) || n > JOBD_MAX_IB_INSTANCES) return block_error("IB_INSTANCES", v);
  if (r->seen & SEEN_IB) return block_error("a second IB_INSTANCES record", nullptr);
  ib_instances = n;
  r->seen |= SEEN_IB;
  jobd_log("IB_INSTANCES: %d\n", ib_instances);
  if (n <= 0) return 0;
  inst_data = static_cast<jobd_inst_data *>(PM_CALLOC(static_cast<size_t>(n), sizeof(jobd_inst_data)));
  for (int i = 0; i < n; i++) {
    inst_data[i].handle = -1;
    inst_data[i].room = nprocs > 0 ? nprocs : 0;
    inst_data[i].waiters = static_cast<int *>(PM_MALLOC(sizeof(int) * static_cast<size_t>(nprocs > 0 ? nprocs : 1)));
    for (int t = 0; t < nprocs; t++) inst_data[i].waiters[t] = -1;
  }
  return 0;
}

int rec_afstoken(block_reader *, char *v) {
  replace_text(&afstoken, v);
  jobd_log("AFSTOKEN recv'd\n");
  return 0;
}

// The settings a non-root daemon keeps from its own environment across the
// job's: OMP_NUM_THREADS and the SMPOPTSTASK<n> values.
struct smp_saved {
  char *omp = nullptr;
  char **tasks = nullptr;
};

smp_saved save_smp_settings() {
  smp_saved s;
  if (getuid() == 0) return s;
  const char *omp = getenv("OMP_NUM_THREADS");
  if (omp == nullptr) return s;
  s.omp = PM_STRDUP(omp);
  const char *count = getenv("SMPOPTSCOUNT");
  int n = 64;
  if (count != nullptr && !jobd_record_number(count, &n)) n = 64;
  smpoptscount = n < 0 ? 0 : (n > 4096 ? 4096 : n);
  s.tasks = static_cast<char **>(PM_CALLOC(static_cast<size_t>(smpoptscount) + 1, sizeof(char *)));
  for (int i = 1; i <= smpoptscount; i++) {
    char name[32];
    snprintf(name, sizeof name, "SMPOPTSTASK%d", i);
    const char *v = getenv(name);
    s.tasks[i - 1] = v ? PM_STRDUP(v) : nullptr;
  }
  return s;
}

void restore_smp_settings(smp_saved *s) {
  if (s->omp == nullptr) return;
  pm_job_setenv("OMP_NUM_THREADS", s->omp);
  for (int i = 1; i <= smpoptscount; i++) {
    if (s->tasks[i - 1] == nullptr) continue;
    char name[32];
    snprintf(name, sizeof name, "SMPOPTSTASK%d", i);
    pm_job_setenv(name, s->tasks[i - 1]);
    free(s->tasks[i - 1]);
  }
  free(s->tasks);
  free(s->omp);
  *s = smp_saved();
}

int rec_envc(block_reader *r, char *v) {
  int n = 0;
  jobd_log("ENVC recv'd\n");
  // Every record takes at least three bytes: a longer count cannot be right.
  if (jobd_not_a_number(v, &n) || n < 0 || n > (r->end - r->pos) / 3 + 1) return 633;
  if (r->seen & SEEN_ENVC) return block_error("a second ENVC record", nullptr);
  r->seen |= SEEN_ENVC;
  envc = n;
  jobd_log("envc: %d\n", envc);
  smp_saved saved = save_smp_settings();
  env = static_cast<char **>(PM_CALLOC(static_cast<size_t>(envc) + 1, sizeof(char *)));
  jobd_log("envc is %d\n", envc);
  for (int i = 0; i < envc; i++) {
    env[i] = jobd_read_env_record(&r->pos, r->end);
    // The strings are logged once the peer passed the checks.
    if (env[i] == nullptr) return 244;
  }
  env[envc] = nullptr;
  pm_job_env_take(env, envc);
  free(env);
  env = nullptr;
  restore_smp_settings(&saved);
  jobd_read_limits();
  pm_job_setenv("CHECKPOINT", "no");
  return 0;
}

int rec_jobdlog(block_reader *, char *v) {
  if (jobd_not_a_number(v, &jobdlog_wanted)) return 634;
  jobd_log("JOBDLOG: %d\n", jobdlog_wanted);
  return 0;
}

int rec_nprocs(block_reader *r, char *v) {
  int n = 0;
  if (jobd_not_a_number(v, &n) || n > PM_MAX_TASKS) return 635;
  // The tables of the later records are sized by it.
  if (r->seen & (SEEN_NPROCS | SEEN_IB | SEEN_TASKS)) return block_error("NPROCS after the tables it sizes", v);
  nprocs = mp_procs = n;
  r->seen |= SEEN_NPROCS;
  jobd_log("NPROCS: %d\n", nprocs);
  return 0;
}

int rec_load_wtab(block_reader *r, char *v) {
  load_wtab = 1;
  char *second = next_token(r, "\n");
  if (!jobd_record_number(v, &wtab_count_mpi) || !jobd_record_number(second ? second : "", &wtab_count_qmsg) ||
      wtab_count_mpi < 0 || wtab_count_qmsg < 0)
    return block_error("LOAD_WTAB", v);
  jobd_log("LOAD_WTAB: %d %d\n", wtab_count_mpi, wtab_count_qmsg);
  return 0;
}

int rec_user_space(block_reader *, char *v) {
  if (!jobd_record_number(v, &user_space)) return block_error("USER_SPACE", v);
  jobd_log("USER_SPACE %d\n", user_space);
  return 0;
}

int rec_newjob(block_reader *, char *v) {
  if (jobd_not_a_number(v, &newjob)) return 636;
  jobd_log("NEWJOB: %d\n", newjob);
  return 0;
}

int rec_libpath(block_reader *, char *v) {
  replace_text(&libpath_value, v);
  jobd_log("LIBPATH: %s\n", libpath_value);
  return 0;
}

int rec_ld_library_path(block_reader *, char *v) {
  replace_text(&ld_library_path_value, v);
  jobd_log("LD_LIBRARY_PATH: %s\n", ld_library_path_value);
  return 0;
}

int rec_version(block_reader *, char *v) {
  if (!jobd_record_number(v, &home_version)) return block_error("VERSION", v);
  jobd_log("VERSION (of home node): %d\n", home_version);
  return 0;
}

// The text before the TASKS record is what the child daemons get.  It is
// cut at the record itself, not at the first "TASKS" in the text, which an
// environment string such as MP_TASKS_PER_NODE also holds.
void keep_env_buf(block_reader *r, const char *key) {
  size_t n = static_cast<size_t>(key - r->start);
  free(env_buf);
  env_buf = static_cast<char *>(PM_MALLOC(n + 1));
  memcpy(env_buf, r->original, n);
  env_buf[n] = '\0';
  env_strlen = static_cast<int>(n);
  env_bsize = env_strlen + 1;
}

int rec_tasks(block_reader *r, char *v) {
  if (r->seen & SEEN_TASKS) return block_error("a second TASKS record", nullptr);
  r->seen |= SEEN_TASKS;
  return jobd_tasks_record(v);
}

int rec_task_env(block_reader *r, char *v) {
  if (!(r->seen & SEEN_TASKS)) return block_error("TASK_ENV before TASKS", nullptr);
  return parse_task_env_str(v) < 0 ? -1 : 0;
}

}  // namespace

void jobd_rename_log_for_job() {
  if (!jobdlog) return;
  char name[JOBD_PATH_SIZE];
  snprintf(name, sizeof name, "/tmp/zeruv.%d.%d", jobid, my_taskid);
  // Only a new name: whatever someone put at the name stays untouched.
  if (renameat2(AT_FDCWD, jobd_logfile_name, AT_FDCWD, name, RENAME_NOREPLACE) == 0) {
    snprintf(jobd_logfile_name, sizeof jobd_logfile_name, "%s", name);
  } else {
    jobd_log("Unable to rename jobd log file, errno is %d", errno);
  }
}

namespace {

int rec_jobid(block_reader *, char *v) {
  if (jobd_not_a_number(v, &jobid)) return 640;
  jobd_log("JOBID: %d\n", jobid);
  return 0;
}

int rec_masters(block_reader *, char *v) {
  int n = 0;
  if (!jobd_record_number(v, &n) || n < 0 || n > PM_MAX_TASKS) return block_error("MASTERS", v);
  num_masters = masters_count = n;
  jobd_log("MASTERS: %d\n", num_masters);
  return 0;
}

int rec_seconhome(block_reader *, char *v) {
  if (!jobd_record_number(v, &home_qssec)) return block_error("SECONHOME", v);
  return 0;
}

struct record_entry {
  const char *key;
  unsigned seen;
  int (*action)(block_reader *, char *value);
};

const record_entry records[] = {
    {"HOMENAME", SEEN_HOMENAME, rec_homename},
    {"USERID", SEEN_USERID, rec_userid},
    {"USERNAME", SEEN_USERNAME, rec_username},
    {"GROUPID", SEEN_GROUPID, rec_groupid},
    {"GROUPNAME", SEEN_GROUPNAME, rec_groupname},
    {"PWD", SEEN_PWD, rec_pwd},
    {"PRIORITY", SEEN_PRIORITY, rec_priority},
    {"IB_INSTANCES", 0, rec_ib_instances},
    {"AFSTOKEN", 0, rec_afstoken},
    {"ENVC", 0, rec_envc},
    {"JOBDLOG", SEEN_JOBDLOG, rec_jobdlog},
    {"NPROCS", 0, rec_nprocs},
    {"LOAD_WTAB", 0, rec_load_wtab},
    {"USER_SPACE", 0, rec_user_space},
    {"NEWJOB", 0, rec_newjob},
    {"LIBPATH", SEEN_LIBPATH, rec_libpath},
    {"LD_LIBRARY_PATH", SEEN_LD_LIBRARY_PATH, rec_ld_library_path},
    {"VERSION", 0, rec_version},
    {"TASKS", 0, rec_tasks},
    {"TASK_ENV", 0, rec_task_env},
    {"JOBID", 0, rec_jobid},
    {"MASTERS", 0, rec_masters},
    {"SECONHOME", 0, rec_seconhome},
};

// The records that the launcher always writes and that the daemon uses
// later without a default.
int check_required(unsigned seen) {
  for (const record_entry &e : records)
    if (e.seen != 0 && !(seen & e.seen)) return block_error("no record", e.key);
  if (!(seen & SEEN_TASKS)) return block_error("no record", "TASKS");
  return 0;
}

}  // namespace

bool jobd_record_number(const char *text, int *out) {
  char *endp = nullptr;
  errno = 0;
  long v = strtol(text, &endp, 10);
  if (errno == ERANGE || v > INT_MAX || v < INT_MIN) return false;
  *out = static_cast<int>(v);
  return true;
}

bool jobd_not_a_number(const char *text, int *out) {
  int v = 0;
  if (!jobd_record_number(text, &v)) return true;
  *out = v;
  return v < 1 && text[0] != '0';
}

char *jobd_decode_username(const char *hex, const char *keytext, int keynum) {
  size_t n = strlen(hex) / 2;
  char *name = static_cast<char *>(PM_MALLOC(n + 1));
  auto digit = [](char c) -> unsigned {
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    return static_cast<unsigned>(c - '0');
  };
  for (size_t i = 0; i < n; i++) name[i] = static_cast<char>((16u * digit(hex[2 * i]) + digit(hex[2 * i + 1])) & 0xFFu);
  name[n] = '\0';
  // The cipher takes a length of 0 as "up to the NUL": an empty name stays empty.
  if (n > 0) pmb2b(name, keytext, static_cast<uint32_t>(keynum), PM_B2B_DECIPHER, static_cast<int>(n));
  return name;
}

char *jobd_read_env_record(char **pos, const char *end) {
  block_reader r{*pos, const_cast<char *>(end), *pos, nullptr, 0};
  char *length_text = next_token(&r, " ");
  int length = 0;
  // A string's text lies in the rest of the block: a longer length is wrong.
  if (length_text == nullptr || jobd_not_a_number(length_text, &length) || length < 1 ||
      length > (end - r.pos) + 1) {
    *pos = r.pos;
    return nullptr;
  }
  size_t limit = static_cast<size_t>(length) - 1;  // characters the string may hold
  char *s = static_cast<char *>(PM_MALLOC(static_cast<size_t>(length)));
  size_t len = 0;
  auto append = [&](const char *text, size_t n) {
    if (n > limit - len) n = limit - len;
    memcpy(s + len, text, n);
    len += n;
  };
  char *piece = next_token(&r, "\n");
  if (piece != nullptr) append(piece, strlen(piece));
  bool ended_by_newline = false;
  // The pieces are the lines of a value that holds newlines; the empty
  // lines inside it are the newlines that follow a piece.
  while (piece != nullptr && len < limit) {
    append("\n", 1);
    ended_by_newline = true;
    while (*r.pos == '\n' && len < limit) {
      append("\n", 1);
      r.pos++;
    }
    if (len < limit) {
      piece = next_token(&r, "\n");
      if (piece != nullptr) {
        append(piece, strlen(piece));
        ended_by_newline = false;
      }
    }
  }
  // A string that ends in a newline leaves the record's own newline unread.
  if (ended_by_newline && *r.pos == '\n') r.pos++;
  s[len] = '\0';
  *pos = r.pos;
  return s;
}

int jobd_parse_start_block(char *payload, int len) {
  char *original = static_cast<char *>(PM_MALLOC(static_cast<size_t>(len) + 1));
  memcpy(original, payload, static_cast<size_t>(len));
  original[len] = '\0';
  payload[len] = '\0';
  block_reader r{payload, payload + strlen(payload), payload, original, 0};
  int rc = 0;
  for (char *key = next_token(&r, " "); key != nullptr && rc == 0; key = next_token(&r, " ")) {
    const record_entry *match = nullptr;
    for (const record_entry &e : records)
      if (strcmp(key, e.key) == 0) match = &e;
    if (match != nullptr && match->action == rec_tasks) keep_env_buf(&r, key);
    char *value = next_token(&r, "\n");
    if (match == nullptr) continue;
    if ((r.seen & SEEN_TASKS) && (match->seen & IDENTITY_RECORDS)) {
      rc = block_error("a user identity record after TASKS:", key);
      break;
    }
    r.seen |= match->seen;
    rc = match->action(&r, value ? value : const_cast<char *>(""));
  }
  if (rc == 0) rc = check_required(r.seen);
  free(original);
  return rc;
}

// A connection that ended must give the writer an error, not end the
// daemon; a handler (not SIG_IGN) leaves the tasks the default action.
static void note_broken_pipe(int) {}

// Ends a daemon whose start block cannot be read; the log of such a
// connection is removed by the exit (the peer was never checked).
[[noreturn]] static void block_unreadable(int rc) {
  if (rc == 4)
    jobd_log("jobd: no complete start block within %d seconds\n", jobd_block_wait_s);
  else
    jobd_log("jobd: error reading initial data, SSM_type is %d, rc from SSM read is %d\n", SSM_type, rc);
  jobd_exit(1);
}

// A block above the limit is refused from its header alone: its length,
// never its content, goes into the log and the answer.
[[noreturn]] static void block_too_large() {
  char text[JOBD_MSGBUF_SIZE];
  snprintf(text, sizeof text, "ERROR: jobd on %s: the start block of %d bytes is larger than the %d bytes a daemon accepts",
           myname, SSM_byte, JOBD_START_BLOCK_MAX);
  jobd_send_error_text(my_taskid, text);
  jobd_exit(1);
}

void jobd_read_start_block() {
  jobd_start_up_tuning();
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = note_broken_pipe;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
  free(SSM_read_buf);
  SSM_read_buf = nullptr;
  int rc = jobd_read_bounded_frame(0, JOBD_START_BLOCK_MAX, &SSM_read_buf, &SSM_byte, &SSM_type, &SSM_srce,
                                   &SSM_dest);
  if (rc == 5 && SSM_type == SSM_INITIAL_DATA) {
    my_taskid = SSM_dest;
    block_too_large();
  }
  if (rc != 0 || SSM_type != SSM_INITIAL_DATA) block_unreadable(rc);
  my_taskid = SSM_dest;
  jobd_log("The taskid of this task is %d\n", my_taskid);
  rc = jobd_parse_start_block(SSM_read_buf, SSM_byte);
  if (rc > 0) jobd_error_report(rc);
  if (rc > 0 || rc == -1) jobd_fail(1);
  if (rc < 0) jobd_fail(rc);
  jobd_start_up_after_block();
}
