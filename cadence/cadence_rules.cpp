// The rules of cadence that depend on no system state: arguments, the
// priority value, the class file, the derived times, control pipe records,
// status texts and the process table.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "cadence.h"

namespace {

// A decimal int at *s (leading white space and a sign allowed, as "%d"
// reads it); *s moves past it.  False when there is none or it overflows.
bool read_int(const char **s, long *out) {
  char *end = nullptr;
  errno = 0;
  long v = strtol(*s, &end, 10);
  if (end == *s) return false;
  *s = end;
  if (errno == ERANGE || v > INT_MAX || v < INT_MIN) return false;
  *out = v;
  return true;
}

// A field as an int: a number that does not fit counts as out of range.
long field_int(const char *field) {
  char *end = nullptr;
  errno = 0;
  long v = strtol(field, &end, 10);
  if (errno == ERANGE || v > INT_MAX || v < INT_MIN) return LONG_MAX;
  return v;
}

// A field as a finite number; NAN when it is none (a row's value then stays).
float field_number(const char *field) {
  char *end = nullptr;
  float v = strtof(field, &end);
  if (end == field) return NAN;
  return std::isfinite(v) ? v : NAN;
}

void take_hipri(long v, const cad_rr_range &rr, cad_params *p) {
  if (v < rr.min || v > rr.max) {
    p->high_priority = 1;
    return;
  }
  p->high_priority = static_cast<int>(v);
  if (p->high_priority >= p->mylevel) p->mylevel = p->high_priority + 1;
}

void take_percentage(float v, cad_params *p) {
  if (v >= 0.0f && v <= 100.0f) p->percent_high = v;
}

void take_period(float v, cad_params *p) {
  if (v > 0.0f) p->adjust_period = v;
}

// Parses the numbers of a match or bound row into the current values;
// returns how many of the four were present.
int parse_row_numbers(char **save, const cad_rr_range &rr, cad_params *p) {
  const char *delims = " \t\n";
  char *f = strtok_r(nullptr, delims, save);
  if (f == nullptr) return 0;
  take_hipri(field_int(f), rr, p);
  if ((f = strtok_r(nullptr, delims, save)) == nullptr) return 1;  // lopri: read, no effect
  if ((f = strtok_r(nullptr, delims, save)) == nullptr) return 2;
  take_percentage(field_number(f), p);
  if ((f = strtok_r(nullptr, delims, save)) == nullptr) return 3;
  take_period(field_number(f), p);
  return 4;
}

void record_bound(int numbers, const cad_params &p, cad_bound *b) {
  b->seen = true;
  if (numbers < 4 || b->complete) return;
  b->hipri = p.high_priority;
  b->lopri = 0;
  b->percentage = p.percent_high;
  b->period = p.adjust_period;
  b->complete = true;
}

template <typename T>
T raise_to(T v, T floor) {
  return v < floor ? floor : v;
}
template <typename T>
T lower_to(T v, T ceiling) {
  return v > ceiling ? ceiling : v;
}

// No match: the literal (zeros for a class value) under the bounds, held to
// the rules of a row's numbers.
void bound_literal(const cad_literal &in, const cad_bound &lo, const cad_bound &hi, const cad_rr_range &rr,
                   cad_params *p) {
  cad_literal lit = in;
  if (lo.complete) {
    cad_log("Minimum values hipri: %d  lopri: %d, percentage: %4.1lf, period %4.1lf \n", lo.hipri, lo.lopri,
            static_cast<double>(lo.percentage), static_cast<double>(lo.period));
    lit.hipri = raise_to(lit.hipri, lo.hipri);
    lit.lopri = raise_to(lit.lopri, lo.lopri);
    lit.percentage = raise_to(lit.percentage, lo.percentage);
    lit.period = raise_to(lit.period, lo.period);
  }
  if (hi.complete) {
    cad_log("Maximum values hipri: %d  lopri: %d, percentage: %4.1lf, period %4.1lf \n", hi.hipri, hi.lopri,
            static_cast<double>(hi.percentage), static_cast<double>(hi.period));
    lit.hipri = lower_to(lit.hipri, hi.hipri);
    lit.lopri = lower_to(lit.lopri, hi.lopri);
    lit.percentage = lower_to(lit.percentage, hi.percentage);
    lit.period = lower_to(lit.period, hi.period);
  }
  // A literal hipri outside the round-robin range, or at or above cadence's
  // own level, is treated as a row's would be: no task may run above cadence.
  take_hipri(lit.hipri, rr, p);
  p->percent_high = lit.percentage;
  p->adjust_period = lit.period;
}

}  // namespace

int cad_parse_pid_arg(const char *text) {
  const char *s = text;
  long v = 0;
  if (!read_int(&s, &v) || v <= 0) return 0;
  return static_cast<int>(v);
}

void cad_cut_value(const char *arg, char out[CAD_VALUE_MAX + 1]) {
  strncpy(out, arg, CAD_VALUE_MAX);
  out[CAD_VALUE_MAX] = '\0';
  char *blank = strchr(out, ' ');
  if (blank != nullptr) *blank = '\0';
}

bool cad_parse_literal(const char *value, cad_literal *lit) {
  *lit = cad_literal{};
  const char *c1 = strchr(value, ':');
  if (c1 == nullptr) return false;
  lit->hipri = static_cast<int>(field_int(value) == LONG_MAX ? 0 : field_int(value));
  const char *c2 = strchr(c1 + 1, ':');
  lit->lopri = static_cast<int>(field_int(c1 + 1) == LONG_MAX ? 0 : field_int(c1 + 1));
  if (c2 == nullptr) return true;
  const char *c3 = strchr(c2 + 1, ':');
  float pct = field_number(c2 + 1);
  lit->percentage = std::isnan(pct) ? 0.0f : pct;
  if (c3 == nullptr) return true;
  float period = field_number(c3 + 1);  // the whole rest of the text
  lit->period = std::isnan(period) ? 0.0f : period;
  return true;
}

int cad_read_classes(FILE *in, const char *user, const char *value, const cad_literal &lit, const cad_rr_range &rr,
                     cad_params *p) {
  bool is_class = strchr(value, ':') == nullptr;
  cad_bound lo, hi;
  char line[CAD_LINE_MAX + 1];
  while (fgets(line, sizeof line, in) != nullptr) {
    if (line[0] == '#' || line[0] == '!' || line[0] == '\n' || line[0] == '\0') continue;
    char *save = nullptr;
    const char *delims = " \t\n";
    char *row_user = strtok_r(line, delims, &save);
    if (row_user == nullptr) continue;
    char *row_class = strtok_r(nullptr, delims, &save);
    if (row_class == nullptr) continue;
    bool any_user = strcmp(row_user, "*") == 0;
    if (!any_user && strcmp(row_user, user) != 0) continue;
    if (is_class && strcmp(row_class, value) == 0) {
      if (!any_user) cad_log("Found record for user %s class %s  \n", user, value);
      parse_row_numbers(&save, rr, p);
      return 0;
    }
    if (strcmp(row_class, "MINIMUM") == 0)
      record_bound(parse_row_numbers(&save, rr, p), *p, &lo);
    else if (strcmp(row_class, "MAXIMUM") == 0)
      record_bound(parse_row_numbers(&save, rr, p), *p, &hi);
  }
  // Only complete bound rows bound a value; without one there is no match.
  if (!lo.complete && !hi.complete) {
    cad_log("cadence: no match for name %s and class %s\n", user, value);
    return CAD_NO_MATCH;
  }
  bound_literal(is_class ? cad_literal{} : lit, lo, hi, rr, p);
  return 0;
}

bool cad_params_usable(const cad_params &p) {
  if (!std::isfinite(p.adjust_period) || !std::isfinite(p.percent_high)) return false;
  double period_ms = static_cast<double>(p.adjust_period) * 1000.0;
  return p.adjust_period >= CAD_PERIOD_MIN_S && period_ms < CAD_PERIOD_MAX_MS && p.percent_high >= 0.0f &&
         p.percent_high <= 100.0f;
}

cad_times cad_derive_times(const cad_params &p) {
  cad_times t;
  double period_s = p.adjust_period, pct = p.percent_high;
  t.period = period_s * 1000.0;
  t.downtime = period_s * (100.0 - pct) * 10.0;
  t.uptime = period_s * pct * 10.0;
  return t;
}

int64_t cad_ms_to_boundary(double now_ms, double period_ms) {
  if (!(period_ms > 0.0)) return 0;
  double whole = std::floor(now_ms / period_ms);
  // Far beyond any real period: the wait is cut to a value that still fits.
  constexpr double kLongest = 1e15;
  if (whole > 9.0e18) whole = 9.0e18;
  int64_t n = static_cast<int64_t>(whole);
  double left = period_ms - (now_ms - period_ms * static_cast<double>(n));
  if (left > kLongest) left = kLongest;
  if (left < 0.0) left = 0.0;
  return static_cast<int64_t>(left);
}

bool cad_parse_record(const char *text, int *pid) {
  const char *s = text;
  long first = 0, second = 0;
  if (!read_int(&s, &first)) return false;
  *pid = static_cast<int>(first);
  if (read_int(&s, &second) && second == -1) return false;
  return first > 0;
}

bool cad_status_uid(const char *text, int len, long *uid) {
  static const char kKey[] = "Uid:";
  const int key_len = static_cast<int>(sizeof kKey) - 1;
  for (int i = 0; i + key_len <= len; i++) {
    if (i > 0 && text[i - 1] != '\n') continue;
    if (memcmp(text + i, kKey, static_cast<size_t>(key_len)) != 0) continue;
    int j = i + key_len;
    while (j < len && (text[j] == ' ' || text[j] == '\t')) j++;
    long v = 0;
    bool digits = false;
    for (; j < len && isdigit(static_cast<unsigned char>(text[j])); j++) {
      if (v > (LONG_MAX - 9) / 10) return false;
      v = v * 10 + (text[j] - '0');
      digits = true;
    }
    if (!digits) return false;
    *uid = v;
    return true;
  }
  return false;
}

cad_pid_table multiple_pid_record;

int pm_add_user_pid(cad_pid_table *t, int pid) {
  int n = t->count.load();
  int *pids = t->pids.load();
  for (int i = 0; i < n; i++)
    if (pids[i] == pid) return 0;
  if (n == t->room) {
    // A new array takes the entries first; the handler sees either array
    // whole, never one being moved.
    if (t->room > INT_MAX - CAD_TABLE_STEP) return -1;
    int room = t->room + CAD_TABLE_STEP;
    int *grown = static_cast<int *>(malloc(sizeof(int) * static_cast<size_t>(room)));
    if (grown == nullptr) return -1;
    if (n > 0) memcpy(grown, pids, sizeof(int) * static_cast<size_t>(n));
    t->pids.store(grown);
    t->room = room;
    free(pids);
    pids = grown;
  }
  pids[n] = pid;
  t->count.store(n + 1);
  return 0;
}

void cad_table_free(cad_pid_table *t) {
  int *p = t->pids.exchange(nullptr);
  t->count.store(0);
  t->room = 0;
  free(p);
}
