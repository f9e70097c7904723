// The option table: every flag and MP_ variable of the launcher, in the
// order in which the environment is read, and the handlers of the options
// whose values have their own forms.
#include <strings.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "pm_common.h"
#include "pm_common_checks.h"
#include "pm_common_options_int.h"
#include "pm_tables.h"
#include "sayMessage.h"
#include "x_compat_linux.h"

namespace {

// Ties launcher flags and variables to the globals they set, and parses the values that the plain
// number, text and keyword kinds cannot cover. A K_FUNC row names a handler, which pm_option_value
// calls with the text, the name it came under and the parse context. There c.from_flag decides
// whether the value is exported and whether further command-line entries may be consumed. Handlers
// write globals directly or through the row's target, report bad text themselves, and answer H_OK,
// H_BAD or H_STOP. The retry_wait global carries over from one handled value to the next.
constexpr int MAXI = INT32_MAX;

// The target is an untyped pointer, so this cast holds only for rows whose target is an int.
// std_mode and first_letter write through it, so a row that uses them must point at one.
int *int_target(const pm_option &o) { return static_cast<int *>(o.target); }

// A copy of text without leading and trailing blanks.
char *trimmed_copy(const char *text, size_t len) {
  while (len > 0 && (*text == ' ' || *text == '\t')) text++, len--;
  while (len > 0 && (text[len - 1] == ' ' || text[len - 1] == '\t')) len--;
  // A text of blanks alone shrinks to len 0 and yields an empty string, not a null pointer. For "
  // ab " with len 4 the loops leave text at the "a" and len 2, so three bytes are allocated. The
  // caller frees the copy.
  char *copy = static_cast<char *>(PM_MALLOC(len + 1));
  // The piece may end at a comma or colon instead of a terminator, so len alone limits the copy
  // and the terminator is added by hand.
  memcpy(copy, text, len);
  copy[len] = '\0';
  return copy;
}

// ---- values of one or two comma-separated items ---------------------------
struct two_items {
  // Heap copies owned by this struct. Entries below count are filled, the others stay null.
  char *item[2];
  int count;
};

// Frees just the filled entries, so it also serves a split that failed after its first item.
// Pointers and count are left as they were, so t must not be read or freed again afterwards.
void free_items(two_items &t) {
  for (int i = 0; i < t.count; i++) free(t.item[i]);
}

// In a variable: the first two items, blanks around them ignored.
two_items split_variable(const char *value) {
  two_items t{{nullptr, nullptr}, 0};
  const char *p = value;
  // Stops after two items: "a, b,c" gives "a" and "b", and "c" is dropped without a message. A
  // value without a comma gives one item, and an empty value gives one empty item, so count is at
  // least 1.
  while (t.count < 2) {
    const char *comma = strchr(p, ',');
    size_t len = comma ? static_cast<size_t>(comma - p) : strlen(p);
    t.item[t.count++] = trimmed_copy(p, len);
    if (!comma) break;
    p = comma + 1;
  }
  return t;
}

// On the command line the comma may end the first entry ("a," "b"), stand
// alone ("a" "," "b") or begin the next entry ("a" ",b").  Returns false
// after message 83 when the second item is missing.
bool split_command_line(const char *value, const char *flag, pm_parse_ctx &c, two_items &t) {
  // Must come before any exit, because callers pass t uninitialized and call free_items on it even
  // when false is returned.
  t = two_items{{nullptr, nullptr}, 0};
  // Only the first comma splits, so "a,b,c" gives "a" and "b,c". The second item is a plain copy
  // that keeps its blanks, unlike the second item of a variable.
  const char *comma = strchr(value, ',');
  if (comma) {
    t.item[t.count++] = trimmed_copy(value, static_cast<size_t>(comma - value));
    if (comma[1] != '\0') {
      t.item[t.count++] = PM_STRDUP(comma + 1);
      return true;
    }
  } else {
    t.item[t.count++] = PM_STRDUP(value);
    // Peeking does not consume. An entry that does not begin with a comma is left for the parser,
    // so "8" followed by "-nodes" is a value of one item.
    const char *next = pm_opt_peek(c);
    if (next == nullptr || next[0] != ',') return true;
    // The entry belongs to this value even if it is a lone comma, in which case the second item is
    // fetched below. Its text is still read after the removal, so pm_opt_take must leave the
    // string itself intact.
    pm_opt_take(c);
    if (next[1] != '\0') {
      t.item[t.count++] = PM_STRDUP(next + 1);
      return true;
    }
  }
  // Reached for "a," and for "a" ",": a comma has been seen, so a second item is required. The
  // next entry is taken whatever it looks like, even if it begins with "-".
  const char *second = pm_opt_peek(c);
  if (second == nullptr) {
    pm_opt_say(MSG_ERROR, 83, flag, flag);
    return false;
  }
  pm_opt_take(c);
  t.item[t.count++] = PM_STRDUP(second);
  return true;
}

// Fills t with copies from either source, and the caller calls free_items whatever the result. A
// variable cannot fail here and does not touch the command-line cursor.
bool split_items(const char *value, const char *name, pm_parse_ctx &c, two_items &t) {
  if (c.from_flag) return split_command_line(value, name, c, t);
  t = split_variable(value);
  return true;
}

// ---- handlers -------------------------------------------------------------
int h_retry(const pm_option &o, const char *value, const char *name, pm_parse_ctx &c) {
  // Besides storing the wait value, this raises retry_wait, which no code here lowers again. The
  // comparison ignores case.
  if (strcasecmp(value, "wait") == 0) {
    retry_wait = 1;
    mp_retry = PM_RETRY_WAIT;
    return H_OK;
  }
  int n;
  // The number is checked even if retry_wait will override it, so bad text is reported in both
  // cases and leaves mp_retry unchanged.
  if (pm_check_int_say(value, o.min, o.max, &n, c.from_flag ? o.flag_msg : o.var_msg, name) != 0)
    return H_BAD;
  // An earlier "wait" outranks a number: once retry_wait is set, a later "5" still stores
  // PM_RETRY_WAIT. Nothing is exported, in keeping with O_NOEXPORT in the row.
  mp_retry = retry_wait ? PM_RETRY_WAIT : n;
  return H_OK;
}

// Only the first letter counts: "yes" and "Y" give 1, anything else, the empty text included,
// gives 0 without a message. Its row has no flag, so the value comes from the variable.
int h_dockhbatch(const pm_option &, const char *value, const char *, pm_parse_ctx &) {
  mp_batch = value[0] == 'Y' || value[0] == 'y';
  return H_OK;
}

int h_cnxlib(const pm_option &o, const char *value, const char *, pm_parse_ctx &c) {
  // "NULL" in exactly this case clears the library, and only on the command line. The return skips
  // pm_putenv, so the variable keeps whatever it held.
  if (c.from_flag && strcmp(value, "NULL") == 0) {
    mp_cnxlib = nullptr;
    return H_OK;
  }
  // Stored before it is compared, because an unknown name is accepted as well: it draws an
  // attention message but still reaches mp_cnxlib and, from the flag, the environment. The
  // comparison is case-sensitive, so "IP" is noted too.
  pm_store_EV(value, &mp_cnxlib);
  if (strcmp(value, "ip") != 0 && strcmp(value, "us") != 0)
    pm_opt_say(MSG_ATTENTION, o.flag_msg, nullptr, value);
  if (c.from_flag) pm_putenv(o.var, value);
  return H_OK;
}

// Standard output and input modes: two keywords, else a task number.
int std_mode(const pm_option &o, const char *value, const char *name, pm_parse_ctx &c,
             const char *kw1, int v1, const char *kw2, int v2) {
  // The upper-cased copy serves both the keyword comparison and the export, while number checks
  // and messages use the text as given. A task number lands in the same int as the keyword codes
  // v1 and v2.
  char *up = PM_STRDUP(value);
  uppers(up);
  int n, rc = H_OK;
  if (strcmp(up, kw1) == 0)
    *int_target(o) = v1;
  else if (strcmp(up, kw2) == 0)
    *int_target(o) = v2;
  else if (pm_check_int_say(value, 0, MAXI, &n, o.flag_msg, name) == 0)
    *int_target(o) = n;
  else
    rc = H_BAD;
  // A flag exports its value in any case, a variable is rewritten only if upper-casing changed it.
  // "ordered" in MP_STDOUTMODE is put back as "ORDERED", while "3" is left alone. A bad value is
  // not exported.
  if (rc == H_OK && (c.from_flag || strcmp(up, value) != 0)) pm_putenv(o.var, up);
  free(up);
  return rc;
}

int h_stdoutmode(const pm_option &o, const char *value, const char *name, pm_parse_ctx &c) {
  return std_mode(o, value, name, c, "ORDERED", PM_STDOUT_ORDERED, "UNORDERED",
                  PM_STDOUT_UNORDERED);
}

int h_stdinmode(const pm_option &o, const char *value, const char *name, pm_parse_ctx &c) {
  return std_mode(o, value, name, c, "ALL", PM_STDIN_ALL, "NONE", PM_STDIN_NONE);
}

// The comparison ignores case and the environment receives the upper-case form. Only SPMD and MPMD
// are valid, and other text leaves mp_pgmmodel as it was.
int h_pgmmodel(const pm_option &o, const char *value, const char *, pm_parse_ctx &c) {
  char *up = PM_STRDUP(value);
  uppers(up);
  int rc = H_OK;
  if (strcmp(up, "SPMD") == 0)
    mp_pgmmodel = PM_PGM_SPMD;
  else if (strcmp(up, "MPMD") == 0)
    mp_pgmmodel = PM_PGM_MPMD;
  else
    rc = H_BAD;
  // Flag and variable share flag_msg here, so the row's two message numbers have to stay equal.
  // The name is null because message 737 takes only the value.
  if (rc == H_BAD)
    pm_opt_say(MSG_ERROR, o.flag_msg, nullptr, value);
  else if (c.from_flag || strcmp(up, value) != 0)
    pm_putenv(o.var, up);
  free(up);
  return rc;
}

// CPU and adapter use: the first letter chooses; anything else is only
// noted.
int first_letter(const pm_option &o, const char *value, pm_parse_ctx &c, char l1, int v1, char l2,
                 int v2) {
  // Setting bit 0x20 turns an ASCII capital into its small letter, so l1 and l2 must be given in
  // lower case. "Multiple" begins with 0x4D, which becomes 0x6D, "m".
  char first = static_cast<char>(value[0] | 0x20);
  if (value[0] != '\0' && (first == l1 || first == l2)) {
    *int_target(o) = first == l1 ? v1 : v2;
    if (c.from_flag) pm_putenv(o.var, value);
  } else {
    // The target and the environment stay unchanged, and H_OK is still returned, so an unknown
    // word does not count as a bad value.
    pm_opt_say(MSG_ATTENTION, o.flag_msg, nullptr, value);
  }
  return H_OK;
}

// Any word that starts with "m" or "u" will do, and the export carries the word as written, not a
// normalized form.
int h_cpu_use(const pm_option &o, const char *value, const char *, pm_parse_ctx &c) {
  return first_letter(o, value, c, 'm', PM_CPU_MULTIPLE, 'u', PM_CPU_UNIQUE);
}

int h_adapter_use(const pm_option &o, const char *value, const char *, pm_parse_ctx &c) {
  return first_letter(o, value, c, 'd', PM_ADAPTER_DEDICATED, 's', PM_ADAPTER_SHARED);
}

// A comma-separated list of numbers of -1 or more; returns the bad count.
int affinity_list(const char *list, const char *name) {
  // The number in n is thrown away: this only validates, and the caller keeps the list as text.
  // For "0, 2,-1" the items checked are "0", "2" and "-1".
  int bad = 0, n;
  const char *p = list;
  for (;;) {
    const char *comma = strchr(p, ',');
    size_t len = comma ? static_cast<size_t>(comma - p) : strlen(p);
    char *item = trimmed_copy(p, len);
    bad += pm_check_int(item, -1, MAXI, &n, 309, name, item);
    free(item);
    if (!comma) break;
    p = comma + 1;
  }
  return bad;
}

// "CORE:n" / "CPU:n": returns the bad count.
int affinity_colon(const char *value, const char *colon, const char *name) {
  // Blanks around the colon are dropped from both parts, so "core : 4" is read as "CORE" and "4".
  char *kw = trimmed_copy(value, static_cast<size_t>(colon - value));
  char *num = trimmed_copy(colon + 1, strlen(colon + 1));
  uppers(kw);
  int bad = 0, n;
  // Chooses the global that receives the count. A null pointer marks an unknown keyword, which is
  // reported without looking at the number.
  int *count = strcmp(kw, "CORE") == 0 ? &mp_task_core : strcmp(kw, "CPU") == 0 ? &mp_task_cpu
                                                                                 : nullptr;
  // The copy in kw is already upper-cased, so the message needs a fresh copy of the text before
  // the colon.
  if (count == nullptr) {
    // Reported with the keyword as written.
    char *as_written = trimmed_copy(value, static_cast<size_t>(colon - value));
    pm_opt_say(MSG_ERROR, 309, name, as_written);
    free(as_written);
    bad = 1;
  } else if (pm_check_int(num, -1, MAXI, &n, 309, name, num) != 0) {
    bad = 1;
  } else {
    *count = n;
    // The count doubles as the number of parallel threads: "CORE:4" sets mp_task_core and
    // mp_parallel_threads to 4. Neither changes if the keyword or the number is bad.
    mp_parallel_threads = n;
  }
  free(kw);
  free(num);
  return bad;
}

int h_task_affinity(const pm_option &o, const char *value, const char *name, pm_parse_ctx &c) {
  // The colon form is tried first, then the bare keywords, and whatever remains is treated as a
  // list of numbers. A misspelled keyword is therefore reported as a bad list item.
  const char *colon = strchr(value, ':');
  if (colon) {
    // Stored before validation, so mp_task_affinity holds the text even if H_BAD is returned. The
    // export waits for a good result.
    pm_store_EV(value, &mp_task_affinity);
    int bad = affinity_colon(value, colon, name);
    if (!bad && c.from_flag) pm_putenv(o.var, value);
    return bad ? H_BAD : H_OK;
  }
  char *kw = trimmed_copy(value, strlen(value));
  uppers(kw);
  bool keyword = strcmp(kw, "ZAD") == 0 || strcmp(kw, "MCM") == 0 || strcmp(kw, "CORE") == 0 ||
                 strcmp(kw, "CPU") == 0;
  free(kw);
  if (keyword) {
    pm_store_EV(value, &mp_task_affinity);
    if (c.from_flag) pm_putenv(o.var, value);
    return H_OK;
  }
  // Set as soon as the value is taken for a list, even if its items turn out bad.
  mp_mcm_list_used = 1;
  int bad = affinity_list(value, name);
  // On the command line the list goes on in the following entries that do
  // not begin with "-"; the parts are joined into one list.
  int size = 0, len = 0;
  char *joined = nullptr;
  // strappend works on the buffer together with its size and length, so all three must be passed
  // on unchanged from call to call.
  if (strappend(&joined, &size, &len, value) != 0) PM_OUT_OF_MEMORY();
  const char *next;
  // The c.from_flag test comes first so that a variable never consumes command-line entries. Any
  // entry starting with "-" ends the list, a separate "-1" included, so a negative number after
  // the first entry has to follow a comma inside an entry, as in "0,-1".
  while (c.from_flag && (next = pm_opt_peek(c)) != nullptr && next[0] != '-') {
    bad += affinity_list(next, name);
    // A comma is added only where neither side brings one, so "0,1" followed by "2,3" becomes
    // "0,1,2,3".
    if (len > 0 && joined[len - 1] != ',' && next[0] != ',' &&
        strappend(&joined, &size, &len, ",") != 0)
      PM_OUT_OF_MEMORY();
    if (strappend(&joined, &size, &len, next) != 0) PM_OUT_OF_MEMORY();
    // Removal follows the check and the append, since next points at the entry being removed.
    pm_opt_take(c);
  }
  // The global takes over the joined buffer, so it must not be freed here. This happens for a bad
  // list too, but only a good one is exported.
  mp_task_affinity = joined;
  if (!bad && c.from_flag) pm_putenv(o.var, joined);
  return bad ? H_BAD : H_OK;
}

// Zero stands for an unknown name, so none of the three PM_MSG_API_ values may be zero.
int msg_api_bit(const char *item) {
  if (strcasecmp(item, "mpi") == 0) return PM_MSG_API_MPI;
  if (strcasecmp(item, "qmsg") == 0) return PM_MSG_API_QMSG;
  if (strcasecmp(item, "mpi_qmsg") == 0) return PM_MSG_API_MPI_QMSG;
  return 0;
}

int h_msg_api(const pm_option &o, const char *value, const char *name, pm_parse_ctx &c) {
  two_items t;
  // A failed split has already been reported and may have left one copy in t, so the items are
  // freed here as well.
  if (!split_items(value, name, c, t)) {
    free_items(t);
    return H_BAD;
  }
  int bits = 0, bad = 0;
  for (int i = 0; i < t.count; i++) {
    // Both items are examined even if the first is unknown, so each bad one gets its own message.
    // Bits are combined with OR, which makes the order of the items irrelevant.
    int bit = msg_api_bit(t.item[i]);
    if (bit == 0) {
      pm_opt_say(MSG_ERROR, 309, c.from_flag ? name : o.var, t.item[i]);
      bad++;
    }
    bits |= bit;
  }
  free_items(t);
  // The recognized part is kept even if an item was bad: "mpi,foo" stores PM_MSG_API_MPI and
  // returns H_BAD.
  mp_msg_api = bits;
  if (c.from_flag) {
    // The exported text is rebuilt from the bits, so case and order are normalized: "QMSG,MPI" is
    // exported as "mpi,qmsg". A combination that matches none of the four forms exports nothing.
    const char *text = bits == PM_MSG_API_MPI                       ? "mpi"
                       : bits == PM_MSG_API_QMSG                    ? "qmsg"
                       : bits == PM_MSG_API_MPI_QMSG                ? "mpi_qmsg"
                       : bits == (PM_MSG_API_MPI | PM_MSG_API_QMSG) ? "mpi,qmsg"
                                                                    : nullptr;
    if (text) pm_putenv(o.var, text);
  }
  return bad ? H_BAD : H_OK;
}

// One number applies to qmsg, two apply to mpi and then qmsg: "4,8" sets mp_rdma_count_mpi to 4
// and mp_rdma_count_qmsg to 8.
int h_rdma_count(const pm_option &, const char *value, const char *name, pm_parse_ctx &c) {
  two_items t;
  if (!split_items(value, name, c, t)) {
    free_items(t);
    return H_BAD;
  }
  int n[2] = {PM_UNSET, PM_UNSET}, bad = 0;
  for (int i = 0; i < t.count; i++)
    bad += pm_check_int(t.item[i], 1, MAXI, &n[i], 309, name, t.item[i]);
  // Both globals are written only after every item has passed, so a bad second number does not
  // leave the first one stored.
  if (!bad) {
    if (t.count == 2) {
      mp_rdma_count_mpi = n[0];
      mp_rdma_count_qmsg = n[1];
    } else {
      // A single number from a variable also resets the mpi count. From a flag the mpi count keeps
      // its former value.
      mp_rdma_count_qmsg = n[0];
      if (!c.from_flag) mp_rdma_count_mpi = PM_UNSET;
    }
  }
  free_items(t);
  return bad ? H_BAD : H_OK;
}

int h_instances(const pm_option &o, const char *value, const char *name, pm_parse_ctx &c) {
  // Stored as text before the check, so a bad value stays in mp_instances although H_BAD is
  // returned and nothing is exported.
  pm_store_EV(value, &mp_instances);
  int bad = 0;
  // "MAX" in any case bypasses the number check and is exported as written. Other text must be a
  // number from 1 to 134217728.
  if (strcasecmp(value, "MAX") != 0) {
    int n;
    bad = pm_check_int(value, 1, 134217728, &n, 309, c.from_flag ? o.flag_name : name, value);
  }
  if (!bad && c.from_flag) pm_putenv(o.var, value);
  return bad ? H_BAD : H_OK;
}

// Core file formats cannot be chosen: any use stops the parse.
int h_corefile_format(const pm_option &, const char *value, const char *, pm_parse_ctx &c) {
  // An empty flag value is named in message 309, and every other use gets message 20, which takes
  // no arguments. Both return H_STOP, and no target is written.
  if (c.from_flag && value[0] == '\0')
    pm_opt_say(MSG_ERROR, 309, "corefile_format", "");
  else
    pm_opt_say(MSG_ERROR, 20, nullptr, nullptr);
  return H_STOP;
}

// Accepts a flag and drops its value. Its rows have neither variable nor target, so nothing is
// stored or exported.
int h_ignore(const pm_option &, const char *, const char *, pm_parse_ctx &) { return H_OK; }

// keyword_value walks these lists up to the null entry, so each must end with one. It compares
// against an upper-cased value, so a keyword with small letters would never match.
const char *const devtypes[] = {"VRAX", "IB", "ZEFA", nullptr};
const char *const stripe_flags[] = {"MSG", "MSG_FAILOVER", "FAILOVER", "NONE", nullptr};
const char *const rdma_modes[] = {"USER", "IMPLICIT", "FULL", nullptr};
const char *const wait_modes[] = {"POLL", "YIELD", "NOPOLL", "SLEEP", nullptr};
const char *const clock_sources[] = {"SWITCH", "OVIX", "OS", nullptr};
// Short and long forms are separate entries. The row has O_KEEP_CASE, so "y" is stored as "y" and
// not expanded to "YES".
const char *const statistics[] = {"YES", "Y", "NO", "N", "PRINT", "P", nullptr};

}  // namespace

// Designated initializers must follow the member order of pm_option. Members left out keep their
// defaults, so an O_DEFAULT row built with this macro defaults to 0. A row that needs another
// number, such as -pulse with 600, is written out in full.
#define INT_ROW(f, v, fl, t, lo, hi, fm, vm) \
  {.flag = f, .var = v, .kind = K_INT, .flags = fl, .target = t, .min = lo, .max = hi, \
   .flag_msg = fm, .var_msg = vm}
// The default is 0 here too, because dnum is not set. Rows with another default or an exported
// default text are written out.
#define BOOL_ROW(f, v, fl, t, fm, vm) \
  {.flag = f, .var = v, .kind = K_BOOL, .flags = fl, .target = t, .flag_msg = fm, .var_msg = vm}
// There are no message numbers, because text_value accepts any text. With O_DEFAULT the target
// would become null, as dtext is not set.
#define TEXT_ROW(f, v, fl, t) {.flag = f, .var = v, .kind = K_TEXT, .flags = fl, .target = t}
// The target must be a char pointer. Avoid O_DEFAULT here: pm_option_default writes an int for
// every kind except K_TEXT.
#define KEYWORD_ROW(f, v, fl, t, fm, vm, fname, kw)                                        \
  {.flag = f, .var = v, .kind = K_KEYWORD, .flags = fl, .target = t, .flag_msg = fm,      \
   .var_msg = vm, .flag_name = fname, .keywords = kw}
// The target may be null if the handler writes its globals by name, as h_rdma_count does. With
// O_DEFAULT it has to be an int, since that is what pm_option_default stores for this kind.
#define FUNC_ROW(f, v, fl, t, fm, vm, h) \
  {.flag = f, .var = v, .kind = K_FUNC, .flags = fl, .target = t, .flag_msg = fm, .var_msg = vm, \
   .handler = h}

// Variables are read in this order; rows without a variable, or with
// O_NEVER, take part only in the command line.
const pm_option pm_options[] = {
    {.flag = "-procs", .var = "MP_PROCS", .kind = K_INT, .flags = O_DEFAULT | O_DEF_EXPORT,
     .target = &mp_procs, .min = 1, .max = MAXI, .flag_msg = 72, .var_msg = 93, .dnum = 1,
     .dtext = "1", .marker = &procs_set, .child_msg = 732},
    {.flag = "-infolevel", .flag2 = "-ilevel", .var = "MP_INFOLEVEL", .kind = K_INT,
     .flags = O_DEFAULT, .target = &mp_infolevel, .min = 0, .max = 9, .flag_msg = 77,
     .var_msg = 94, .dnum = 1},
    {.flag = "-hostfile", .flag2 = "-hfile", .var = "MP_HOSTFILE", .kind = K_TEXT,
     .flags = O_NULL_NONE | O_EMPTY_NONE | O_CHILD_SKIP, .target = &mp_hostfile,
     .child_msg = 733},
    INT_ROW("-qmsg_trace_level", "MP_QMSG_TRACE_LEVEL", O_DEFAULT, &mp_qmsg_trace_level, 0, 6, 309,
            309),
    {.flag = "-retry", .var = "MP_RETRY", .kind = K_FUNC,
     .flags = O_NOEXPORT | O_CHILD_SKIP | O_DEFAULT, .target = &mp_retry, .min = PM_RETRY_WAIT,
     .max = MAXI, .flag_msg = 79, .var_msg = 96, .handler = h_retry},
    {.flag = "-io_buffer_size", .var = "MP_IO_BUFFER_SIZE", .kind = K_SIZE,
     .flags = O_UPPER | O_DEFAULT, .target = &mp_io_buffer_size, .max = 134217728,
     .flag_msg = 309, .var_msg = 309, .flag_name = "io_buffer_size"},
    BOOL_ROW("-io_errlog", "MP_IO_ERRLOG", O_DEFAULT, &mp_io_errlog, 309, 133),
    {.flag = "-resd", .var = "MP_RESD", .kind = K_BOOL,
     .flags = O_DEFAULT | O_EMPTY_NONE | O_CHILD_SKIP, .target = &mp_resd, .flag_msg = 116,
     .var_msg = 117, .dnum = -1},
    FUNC_ROW(nullptr, "DOCKHBATCH", O_CHILD_SKIP | O_DEFAULT, &mp_batch, 0, 0, h_dockhbatch),
    {.flag = "-cnxlib", .var = "MP_CNXLIB", .kind = K_FUNC, .target = &mp_cnxlib,
     .flag_msg = 129, .var_msg = 129, .marker = &cnxlib_set, .handler = h_cnxlib},
    {.flag = "-cnxdevice", .var = "MP_CNXDEVICE", .kind = K_TEXT,
     .flags = O_NULL_NONE | O_NULL_FLAG | O_DEFAULT | O_DEF_EXPORT, .target = &mp_cnxdevice, .dtext = "eth0",
     .marker = &cnxdevice_set},
    {.flag = "-newjob", .var = "MP_NEWJOB", .kind = K_BOOL, .flags = O_CHILD_SKIP | O_DEFAULT,
     .target = &mp_newjob, .flag_msg = 131, .var_msg = 131, .child_msg = 734},
    {.flag = "-jobdlog", .var = "MP_JOBDLOG", .kind = K_BOOL, .flags = O_CHILD_SKIP | O_DEFAULT,
     .target = &mp_jobdlog, .flag_msg = 132, .var_msg = 132, .child_msg = 735},
    TEXT_ROW("-savehostfile", "MP_SAVEHOSTFILE", O_CHILD_SKIP, &mp_savehostfile),
    TEXT_ROW("-cmdfile", "MP_CMDFILE", O_CHILD_SKIP, &mp_cmdfile),
    {.flag = "-stdoutmode", .var = "MP_STDOUTMODE", .kind = K_FUNC, .flags = O_UPPER | O_DEFAULT,
     .target = &mp_stdoutmode, .flag_msg = 134, .var_msg = 134, .dnum = PM_STDOUT_UNORDERED,
     .handler = h_stdoutmode},
    {.flag = "-stdinmode", .var = "MP_STDINMODE", .kind = K_FUNC, .flags = O_UPPER | O_DEFAULT,
     .target = &mp_stdinmode, .flag_msg = 135, .var_msg = 135, .dnum = PM_STDIN_ALL,
     .handler = h_stdinmode},
    BOOL_ROW("-labelio", "MP_LABELIO", O_CHILD_SKIP | O_DEFAULT, &mp_labelio, 136, 136),
    {.flag = "-cnxlibpath", .var = "MP_CNXLIBPATH", .kind = K_TEXT,
     .flags = O_CHILD_SKIP | O_DEFAULT, .target = &mp_cnxlibpath, .dtext = ""},
    {.flag = "-pgmmodel", .var = "MP_PGMMODEL", .kind = K_FUNC,
     .flags = O_UPPER | O_CHILD_SKIP | O_DEFAULT | O_DEF_EXPORT, .target = &mp_pgmmodel,
     .flag_msg = 737, .var_msg = 737, .dnum = PM_PGM_SPMD, .dtext = "SPMD", .child_msg = 736,
     .handler = h_pgmmodel},
    INT_ROW("-retrycount", "MP_RETRYCOUNT", O_CHILD_SKIP | O_DEFAULT, &mp_retrycount, 0, MAXI,
            738, 738),
    TEXT_ROW("-rmpool", "MP_RMPOOL", O_NOEXPORT | O_CHILD_SKIP, &mp_rmpoolname),
    FUNC_ROW("-cpu_use", "MP_CPU_USE", O_CHILD_SKIP, &mp_cpu_use, 411, 411, h_cpu_use),
    FUNC_ROW("-adapter_use", "MP_ADAPTER_USE", O_CHILD_SKIP, &mp_adapter_use, 412, 412,
             h_adapter_use),
    {.flag = "-pulse", .var = "MP_PULSE", .kind = K_INT, .flags = O_DEFAULT, .target = &mp_pulse,
     .min = 0, .max = MAXI, .flag_msg = 413, .var_msg = 413, .dnum = 600},
    {.flag = "-coredir", .var = "MP_COREDIR", .kind = K_TEXT, .flags = O_DEFAULT,
     .target = &mp_coredir, .dtext = "coredir"},
    {.flag = "-profdir", .var = "MP_PROFDIR", .kind = K_TEXT, .flags = O_DEFAULT,
     .target = &mp_profdir, .dtext = "profdir"},
    {.flag = "-task_affinity", .var = "MP_TASK_AFFINITY", .kind = K_FUNC,
     .flags = O_CHILD_SKIP | O_DEF_EXPORT, .target = &mp_task_affinity, .flag_msg = 309,
     .var_msg = 309, .dtext = "-1", .handler = h_task_affinity},
    {.flag = "-msg_api", .var = "MP_MSG_API", .kind = K_FUNC,
     .flags = O_CHILD_SKIP | O_DEFAULT | O_DEF_EXPORT, .target = &mp_msg_api, .flag_msg = 309,
     .var_msg = 309, .dnum = PM_MSG_API_MPI, .dtext = "MPI", .marker = &msg_api_set,
     .handler = h_msg_api},
    {.flag = "-instances", .var = "MP_INSTANCES", .kind = K_FUNC, .target = &mp_instances,
     .flag_msg = 309, .var_msg = 309, .flag_name = "instances", .marker = &instances_set,
     .handler = h_instances},
    KEYWORD_ROW("-devtype", "MP_DEVTYPE", O_ALWAYS | O_UPPER | O_BAD_STOP, &mp_devtype, 309, 748,
                "MP_DEVTYPE", devtypes),
    KEYWORD_ROW("-mpi_stripe_flags", "MP_MPI_STRIPE_FLAGS", O_ALWAYS | O_UPPER | O_BAD_EXPORT,
                &mp_mpi_stripe_flags, 309, 749, "MP_MPI_STRIPE_FLAGS", stripe_flags),
    KEYWORD_ROW("-qmsg_stripe_flags", "MP_QMSG_STRIPE_FLAGS", O_ALWAYS | O_UPPER | O_BAD_EXPORT,
                &mp_qmsg_stripe_flags, 309, 762, "MP_QMSG_STRIPE_FLAGS", stripe_flags),
    INT_ROW("-ack_thresh", "MP_ACK_THRESH", 0, &mp_ack_thresh, 1, MAXI, 309, 309),
    INT_ROW("-udp_packet_size", "MP_UDP_PACKET_SIZE", 0, &mp_udp_packet_size, 1, MAXI, 309, 309),
    INT_ROW("-rexmit_buf_size", "MP_REXMIT_BUF_SIZE", 0, &mp_rexmit_buf_size, 1, MAXI, 309, 309),
    INT_ROW("-rexmit_buf_cnt", "MP_REXMIT_BUF_CNT", 0, &mp_rexmit_buf_cnt, 1, MAXI, 309, 309),
    BOOL_ROW("-use_bulk_xfer", "MP_USE_BULK_XFER", O_ALWAYS | O_DEFAULT, &mp_use_bulk_xfer, 309,
             309),
    {.flag = "-priority_log", .var = "MP_PRIORITY_LOG", .kind = K_BOOL,
     .flags = O_ALWAYS | O_DEFAULT | O_DEF_EXPORT, .target = &mp_priority_log, .flag_msg = 309,
     .var_msg = 309, .dtext = "NO"},
    {.flag = "-priority_ntp", .var = "MP_PRIORITY_NTP", .kind = K_BOOL,
     .flags = O_ALWAYS | O_DEFAULT | O_DEF_EXPORT, .target = &mp_priority_ntp, .flag_msg = 309,
     .var_msg = 309, .dtext = "NO"},
    FUNC_ROW("-rdma_count", "MP_RDMA_COUNT", O_NOEXPORT, nullptr, 309, 309, h_rdma_count),
    BOOL_ROW("-use_isfifo", "MP_USE_ISFIFO", O_ALWAYS | O_DEFAULT, &mp_use_isfifo, 309, 309),
    BOOL_ROW("-debug_notimeout", "MP_DEBUG_NOTIMEOUT", O_ALWAYS | O_DEFAULT, &mp_debug_notimeout,
             309, 309),
    INT_ROW("-nodes", "MP_NODES", O_NOEXPORT, &mp_nodes, 1, MAXI, 309, 309),
    INT_ROW("-tasks_per_node", "MP_TASKS_PER_NODE", O_NOEXPORT, &mp_tasks_per_node, 1, MAXI, 309,
            309),
    TEXT_ROW("-dkfile", "MP_DKFILE", 0, &mp_dkfile),
    TEXT_ROW("-physnet", "MP_PHYSNET", 0, &mp_physnet),
    TEXT_ROW("-save_dkfile", "MP_SAVE_DKFILE", 0, &mp_save_dkfile),
    TEXT_ROW("-ionodefile", "MP_IONODEFILE", 0, &mp_ionodefile),
    FUNC_ROW("-corefile_format", "MP_COREFILE_FORMAT", O_DEFAULT, &mp_corefile_format, 20, 20,
             h_corefile_format),
    INT_ROW(nullptr, "MP_TIMEOUT", 0, &mp_timeout, 1, MAXI, 309, 309),
    BOOL_ROW("-corefile_sigterm", "MP_COREFILE_SIGTERM", O_DEFAULT, &mp_corefile_sigterm, 163,
             163),
    TEXT_ROW("-priority_log_name", "MP_PRIORITY_LOG_NAME", 0, &mp_priority_log_name),
    TEXT_ROW("-priority_log_dir", "MP_PRIORITY_LOG_DIR", 0, &mp_priority_log_dir),
    TEXT_ROW("-jobdlog_dir", "MP_JOBDLOG_DIR", 0, &mp_jobdlog_dir),
    KEYWORD_ROW("-rdma_mode", "MP_RDMA_MODE", O_KEEP_CASE, &mp_rdma_mode, 309, 309, nullptr,
                rdma_modes),
    INT_ROW("-rc_max_qp", "MP_RC_MAX_QP", 0, &mp_rc_max_qp, 1, MAXI, 309, 309),
    BOOL_ROW("-rc_use_lmc", "MP_RC_USE_LMC", 0, &mp_rc_use_lmc, 309, 309),
    TEXT_ROW("-mc_inet_base_addr", "MP_MC_INET_BASE_ADDR", 0, &mp_mc_inet_base_addr),
    TEXT_ROW("-mc_inet_base_addrv6", "MP_MC_INET_BASE_ADDRV6", O_ALWAYS, &mp_mc_inet_base_addrv6),
    BOOL_ROW("-use_mc", "MP_USE_MC", 0, &mp_use_mc, 309, 309),
    INT_ROW("-mc_inet_addr_len", "MP_MC_INET_ADDR_LEN", 0, &mp_mc_inet_addr_len, 1, MAXI, 309,
            309),
    INT_ROW("-mc_inet_port", "MP_MC_INET_PORT", 0, &mp_mc_inet_port, 1, MAXI, 309, 309),
    {.var = "MP_SYNC_QP", .kind = K_BOOL, .flags = O_ALWAYS | O_DEFAULT | O_DEF_EXPORT,
     .target = &mp_sync_qp, .flag_msg = 309, .var_msg = 309, .dnum = 1, .dtext = "YES"},
    BOOL_ROW(nullptr, "MP_AFFINITY_STRIPE", O_ALWAYS | O_NOSTORE, &mp_affinity_stripe, 309, 309),
    {.var = "MP_RFIFO_SIZE", .kind = K_SIZE, .target = &mp_rfifo_size, .max = 16777216,
     .flag_msg = 309, .var_msg = 309},

    // Flags whose variables the launcher does not read.
    INT_ROW("-intrdelay", "MP_INTRDELAY", O_NEVER, &mp_intrdelay, 0, MAXI, 309, 309),
    INT_ROW("-polling_interval", "MP_POLLING_INTERVAL", O_NEVER, &mp_polling_interval, 1, MAXI,
            309, 309),
    INT_ROW("-retransmit_interval", "MP_RETRANSMIT_INTERVAL", O_NEVER, &mp_retransmit_interval,
            1000, MAXI, 309, 309),
    BOOL_ROW("-xbr_interrupt", "MP_XBR_INTERRUPT", O_NEVER, &mp_xbr_interrupt, 309, 309),
    BOOL_ROW("-single_thread", "MP_SINGLE_THREAD", O_NEVER, &mp_single_thread, 309, 309),
    BOOL_ROW("-shared_memory", "MP_SHARED_MEMORY", O_NEVER, &mp_shared_memory, 309, 309),
    BOOL_ROW("-hints_filtered", "MP_HINTS_FILTERED", O_NEVER, &mp_hints_filtered, 309, 309),
    KEYWORD_ROW("-wait_mode", "MP_WAIT_MODE", O_NEVER | O_UPPER | O_BAD_EXPORT, &mp_wait_mode, 309,
                309, "MP_WAIT_MODE", wait_modes),
    KEYWORD_ROW("-clock_source", "MP_CLOCK_SOURCE", O_NEVER | O_UPPER | O_BAD_STOP,
                &mp_clock_source, 309, 309, nullptr, clock_sources),
    KEYWORD_ROW("-statistics", "MP_STATISTICS", O_NEVER | O_KEEP_CASE, &mp_statistics, 309, 309,
                nullptr, statistics),
    TEXT_ROW("-printenv", "MP_PRINTENV", O_NEVER, &mp_printenv),
    TEXT_ROW("-buffer_mem", "MP_BUFFER_MEM", O_NEVER, &mp_buffer_mem),
    TEXT_ROW("-cc_buf_mem", "MP_CC_BUF_MEM", O_NEVER, &mp_cc_buf_mem),
    TEXT_ROW("-msg_envelope_buf", "MP_MSG_ENVELOPE_BUF", O_NEVER, &mp_msg_envelope_buf),
    TEXT_ROW("-eager_limit", "MP_EAGER_LIMIT", O_NEVER, &mp_eager_limit),
    TEXT_ROW("-thread_stacksize", "MP_THREAD_STACKSIZE", O_NEVER, &mp_thread_stacksize),
    TEXT_ROW("-bulk_min_msg_size", "MP_BULK_MIN_MSG_SIZE", O_NEVER, &mp_bulk_min_msg_size),
    TEXT_ROW("-bulk_xfer_chunk_size", "MP_BULK_XFER_CHUNK_SIZE", O_NEVER,
             &mp_bulk_xfer_chunk_size),
    TEXT_ROW("-bulk_xfer_recv_conn", "MP_BULK_XFER_RECV_CONN", O_NEVER, &mp_bulk_xfer_recv_conn),
    TEXT_ROW("-cc_scratch_buf", "MP_CC_SCRATCH_BUF", O_NEVER, &mp_cc_scratch_buf),
    FUNC_ROW("-use_flow_control", nullptr, O_NEVER, nullptr, 0, 0, h_ignore),
    FUNC_ROW("-shm_cc", nullptr, O_NEVER, nullptr, 0, 0, h_ignore),
};

// Derived from the array, so added rows are counted without further changes. It must stay in this
// file, where the array's size is known.
const int pm_options_count = static_cast<int>(sizeof pm_options / sizeof pm_options[0]);
