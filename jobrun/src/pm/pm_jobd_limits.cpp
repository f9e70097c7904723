// The node limits file.  Every decision goes into the daemon log.
#include "pm_jobd_jobenv.h"
#include "pm_jobd_limits.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pm_common_checks.h"
#include "pm_jobd.h"
#include "pm_paths.h"

// Entry i of limit_types belongs to entry i of limit_objects, and LIMIT_COUNT must match both.
static const char *const limit_objects[] = {"MP_BUFFER_MEM", "MP_USE_DK", "MP_CC_BUF_MEM"};
static const char *const limit_types[] = {"integer", "string", "integer"};
static constexpr int LIMIT_COUNT = 3;

static char limits_buf[80];
static const char *limits_path = PM_LIMITS_FILE;  // named in the log lines
static const char *limits_key = nullptr;          // key of the line being processed

// A buffer-memory value "n", "n,m" or ",m"; an absent n is -1.
struct mem_value {
  bool comma;
  int64_t first;
  int64_t second;
};

// Goes through 32 unsigned bits, so a count read here is never negative and -1 stays free to mean
// an absent first part.
static bool read_count(char *text, int64_t *out) {
  if (text[0] == '\0') return false;
  uint32_t v = 0;
  if (pm_atoi(text, &v) != 0) return false;
  *out = v;
  return true;
}

static bool read_count64(char *text, int64_t *out) {
  if (text[0] == '\0') return false;
  int64_t v = 0;
  if (pm_atoll(text, &v) != 0) return false;
  *out = v;
  return true;
}

// Splits and converts a value; false when a part cannot be read.  The
// conversions upper-case their text, so they work on a copy.
static bool split_mem_value(const char *value, mem_value *out) {
  char copy[256];
  if (strlen(value) >= sizeof copy) return false;
  strcpy(copy, value);
  char *comma = strchr(copy, ',');
  out->comma = comma != nullptr;
  // A single number fills both parts; comma tells the callers that the second was not given.
  if (comma == nullptr) {
    if (!read_count(copy, &out->first)) return false;
    out->second = out->first;
    return true;
  }
  *comma = '\0';
  if (comma == copy) {
    out->first = -1;
  } else {
    if (strlen(copy) > 24) return false;
    if (!read_count(copy, &out->first)) return false;
  }
  // The part after the comma is required: "64," fails here, while ",512" gives -1 and 512.
  return read_count64(comma + 1, &out->second);
}

// Stores the result under limits_key, which must name the current line's key by then. A negative
// first is left out of the text, so -1 and 512 become ",512".
static int put_mem_result(int64_t first, int64_t second, bool with_second) {
  char text[64];
  if (!with_second)
    snprintf(text, sizeof text, "%lld", static_cast<long long>(first));
  else if (first < 0)
    snprintf(text, sizeof text, ",%lld", static_cast<long long>(second));
  else
    snprintf(text, sizeof text, "%lld,%lld", static_cast<long long>(first), static_cast<long long>(second));
  pm_job_setenv(limits_key, text);
  return 0;
}

static int64_t smaller_present(int64_t a, int64_t b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return a < b ? a : b;
}

// Lowers the job's value to the node's limit, part by part, and keeps the form with a comma if
// either side has one. env_value may point into the stored entry that pm_job_setenv frees, so it
// is parsed and logged before anything is set.
int get_and_set_buffer_mem_value(char *file_value, const char *env_value) {
  mem_value f, e;
  if (!split_mem_value(file_value, &f)) {
    jobd_log("Invalid value <%s> in %s\n", file_value, limits_path);
    return 0;
  }
  if (!split_mem_value(env_value, &e)) {
    // The user's value cannot be read: the node's value replaces it.
    jobd_log("Resetting %s to %s from %s in environment\n", limits_key, file_value, env_value);
    pm_job_setenv(limits_key, file_value);
    return 0;
  }
  const long long ff = f.first, fs = f.second, ef = e.first, es = e.second;
  if (!f.comma && !e.comma) {
    if (ff >= ef) return 0;
    jobd_log("%s reset to %lld\n", limits_key, ff);
    return put_mem_result(ff, 0, false);
  }
  // The node limits only the first part, and the job's second part is carried over. File 64 with
  // job "100,512" gives "64,512", and so does job ",512", because an absent first part takes the
  // limit.
  if (!f.comma) {
    if (ef >= 0 && ff >= ef) return 0;
    jobd_log("%s reset to %lld,%lld\n", limits_key, ff, es);
    return put_mem_result(ff, es, true);
  }
  // The job gave no second part, so the node's is added even when the first stays as it was: file
  // "64,512" with job 32 gives "32,512", with job 100 "64,512".
  if (!e.comma) {
    long long first = (ff >= 0 && ff < ef) ? ff : ef;
    jobd_log("%s reset to %lld\n", limits_key, first);
    return put_mem_result(first, fs, true);
  }
  // Each part is limited on its own: file "64,256" with job "32,512" gives "32,256". A first part
  // missing on one side is taken from the other.
  long long first = smaller_present(ff, ef);
  long long second = fs < es ? fs : es;
  // An absent job first part does not count as within the limit, so the value is written again
  // even if its second part is small enough.
  bool e_first_within = ef >= 0 && (ff < 0 || ef <= ff);
  if (es <= fs && e_first_within) return 0;
  if (first < 0)
    jobd_log("%s reset to (default),%lld\n", limits_key, second);
  else
    jobd_log("%s reset to %lld,%lld\n", limits_key, first, second);
  return put_mem_result(first, second, true);
}

// Strings have no order to compare, so the node's value replaces any differing one and is also set
// when the job has none.
static void apply_string_limit(const char *key, const char *value) {
  const char *env = pm_job_getenv(key);
  if (env != nullptr && strcmp(env, value) == 0) return;
  if (env != nullptr)
    jobd_log("Resetting %s to %s from %s in environment\n", key, value, env);
  else
    jobd_log("%s unset in environment, setting to %s\n", key, value);
  pm_job_setenv(key, value);
}

static void apply_integer_limit(const char *key, const char *value) {
  int number = atoi(value);
  if (number == 0) {
    jobd_log("Invalid value <%s> in %s\n", value, limits_path);
    return;
  }
  const char *env = pm_job_getenv(key);
  if (env != nullptr) {
    int current = atoi(env);
    if (number >= current) return;
    jobd_log("Resetting %s to %d from %d in environment\n", key, number, current);
  } else {
    jobd_log("%s unset in environment, setting to %d\n", key, number);
  }
  pm_job_setenv(key, value);
}

static void process_limits_line() {
  if (limits_buf[0] == '#' || limits_buf[0] == '!') return;
  // Must be known before the line is cut up: without a separator, the position after the key's end
  // would lie beyond this line's text.
  bool has_separator = limits_buf[strcspn(limits_buf, "\t =")] != '\0';
  char *key = jobdstrtok(limits_buf, "\t =");
  if (key == nullptr || key[0] == '\n') return;
  int k = 0;
  while (k < LIMIT_COUNT && strcmp(key, limit_objects[k]) != 0) k++;
  if (k == LIMIT_COUNT) {
    jobd_log("Invalid object <%s> in %s\n", key, limits_path);
    return;
  }
  char *value = nullptr;
  if (has_separator) {
    char *rest = key + strlen(key) + 1;
    // Skips what is left of the separators, so "MP_USE_DK = x" and "MP_USE_DK=x" give the same
    // value.
    rest += strspn(rest, "\t =");
    value = jobdstrtok(rest, "\t \n");
  }
  if (value == nullptr || value[0] == '\0') {
    jobd_log("Invalid value <%s> in %s\n", value ? value : "", limits_path);
    return;
  }
  // Points to the table's constant rather than into limits_buf, which the next line overwrites.
  limits_key = limit_objects[k];
  if (strcmp(key, "MP_BUFFER_MEM") == 0 || strcmp(key, "MP_CC_BUF_MEM") == 0) {
    const char *env = pm_job_getenv(key);
    if (env != nullptr) {
      get_and_set_buffer_mem_value(value, env);
    } else {
      jobd_log("%s unset in environment, setting to %s\n", key, value);
      pm_job_setenv(key, value);
    }
  } else if (strcmp(limit_types[k], "string") == 0) {
    apply_string_limit(key, value);
  } else {
    apply_integer_limit(key, value);
  }
}

// A file that cannot be opened leaves the job's settings unchanged. Lines apply in file order,
// each to the result of the one before: with MP_BUFFER_MEM lines of 64 and 32, an unset job value
// becomes 64 and then 32, and the reverse order also ends at 32.
void jobd_read_limits_file(const char *path) {
  limits_path = path;
  FILE *fp = fopen(path, "re");
  if (fp == nullptr) {
    jobd_log("Couldn't open %s\n", path);
    return;
  }
  jobd_log("Processing %s...\n", path);
  while (fgets(limits_buf, sizeof limits_buf, fp) != nullptr) process_limits_line();
  fclose(fp);
}

void jobd_read_limits() { jobd_read_limits_file(PM_LIMITS_FILE); }
