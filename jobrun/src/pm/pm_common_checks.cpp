// Validation and conversion of option values.
#include "pm_common_checks.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pm_common.h"
#include "sayMessage.h"
#include "x_compat_linux.h"

namespace {

// An empty text passes because the loop finds nothing to refuse. pm_atoi and pm_atoll therefore
// treat "" as a plain number, while signed_decimal tests for emptiness itself.
bool all_digits(const char *text) {
  for (const char *p = text; *p; p++)
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
  return true;
}

// An optional "+" or "-" followed by one or more digits and nothing else.
bool signed_decimal(const char *text) {
  if (*text == '+' || *text == '-') text++;
  return *text != '\0' && all_digits(text);
}

// A result of 0 means "not a unit letter", and callers test for it. Only capitals match, so text
// must go through uppers first.
uint32_t unit_of(char suffix) {
  switch (suffix) {
    case 'K': return PM_UNIT_K;
    case 'M': return PM_UNIT_M;
    case 'G': return PM_UNIT_G;
    default: return 0;
  }
}

// Null texts become empty strings, so callers may pass on optional message arguments unchanged.
void say_bad(int msg, const char *text1, const char *text2) {
  _sayMessage_noX(MSG_ERROR, jobrun_cat, msg, text1 ? text1 : "", text2 ? text2 : "");
}

}  // namespace

int pm_strtoi32(const char *text, int32_t *value) {
  if (!signed_decimal(text)) {
    *value = 0;
    // Empty text counts as 0 without error, while other malformed text such as "12x" or "+" gives
    // EINVAL.
    return *text ? EINVAL : 0;
  }
  // Convert at 64 bits (long long is 64 bits on both builds) and saturate at
  // 32 bits, so that overflow is seen whatever the width of long.
  errno = 0;
  long long v = strtoll(text, nullptr, 10);
  int err = errno;
  // For "3000000000" the 64-bit conversion succeeds, and this branch stores 2147483647 and reports
  // ERANGE. Text beyond 64 bits arrives already saturated by strtoll and is cut down the same way.
  if (v > INT32_MAX) {
    v = INT32_MAX;
    err = ERANGE;
  } else if (v < INT32_MIN) {
    v = INT32_MIN;
    err = ERANGE;
  }
  *value = static_cast<int32_t>(v);
  return err;
}

void uppers(char *text) {
  if (!text) return;
  // The cast to unsigned char is required because toupper is undefined for negative values other
  // than EOF, which a plain char may hold.
  for (; *text; text++) *text = static_cast<char>(toupper(static_cast<unsigned char>(*text)));
}

// Splits "+64KB" into digits "+64" and suffix 'K'. The digit part may be empty, so "K" is accepted
// with empty digits. A minus sign is refused because it is neither a digit nor an allowed letter.
// The suffix may already be stored when trailing text causes a refusal, so use it only after a
// return of 0.
int pm_scan_str3(const char *text, char allowed1, char allowed2, char allowed3, char *suffix,
                 char *digits) {
  digits[0] = '\0';
  if (!text || !*text) return 1;
  size_t i = 0, n = 0;
  if (text[0] == '+') digits[n++] = text[i++];
  while (isdigit(static_cast<unsigned char>(text[i]))) {
    // Keeps the last byte of the caller's buffer of PM_DIGITS_MAX + 1 free for the terminator. A
    // leading plus counts towards the limit.
    if (n >= static_cast<size_t>(PM_DIGITS_MAX)) {  // digit text too long
      digits[0] = '\0';
      return 1;
    }
    digits[n++] = text[i++];
  }
  digits[n] = '\0';
  char c = text[i];
  // The explicit test for the terminator matters because pm_scan_str passes '\0' as its third
  // letter. Without it a text with no suffix would match that letter.
  if (c == '\0' || (c != allowed1 && c != allowed2 && c != allowed3) || unit_of(c) == 0) return 1;
  *suffix = c;
  if (text[i + 1] == '\0') return 0;
  if (text[i + 1] == 'B' && text[i + 2] == '\0') return 0;
  return 1;
}

int pm_scan_str(const char *text, char allowed1, char allowed2, char *suffix, char *digits) {
  return pm_scan_str3(text, allowed1, allowed2, '\0', suffix, digits);
}

int pm_checkit(int32_t number, char suffix, uint32_t *result) {
  int32_t cap;
  switch (suffix) {
    case 'G': cap = 4; break;
    case 'M': cap = 4096; break;
    case 'K': cap = 4194304; break;
    default: return 1;
  }
  // The cap alone still lets 4G, 4096M and 4194304K through. Each equals 4294967296, one more than
  // UINT32_MAX, so the product test below refuses them; 3G gives 3221225472 and passes.
  if (number > cap || number < 1) return 1;
  uint64_t product = static_cast<uint64_t>(number) * unit_of(suffix);
  if (product > UINT32_MAX) return 1;
  *result = static_cast<uint32_t>(product);
  return 0;
}

// Unlike pm_checkit this has no range limit: the largest 32-bit number times the G unit is about
// 2.3e18, which fits in 64 bits.
int pm_checkll(int32_t number, char suffix, int64_t *result) {
  uint32_t unit = unit_of(suffix);
  if (unit == 0) return 1;
  *result = static_cast<int64_t>(number) * unit;
  return 0;
}

int pm_atoi(char *text, uint32_t *result) {
  int32_t value;
  // Plain digits carry no unit and are limited to the signed 32-bit range. On overflow the
  // saturated value is stored along with ERANGE.
  if (all_digits(text)) {
    int err = pm_strtoi32(text, &value);
    *result = static_cast<uint32_t>(value);
    return err;
  }
  uppers(text);
  char suffix = '\0';
  char digits[PM_DIGITS_MAX + 1];
  if (pm_scan_str(text, 'M', 'K', &suffix, digits) != 0) {
    *result = 0;
    return 1;
  }
  // Zero is refused here, including the empty digit text of "K", whereas pm_atoll accepts it.
  // "64K" gives value 64 and result 65536.
  if (pm_strtoi32(digits, &value) != 0 || value == 0 || pm_checkit(value, suffix, result) != 0) {
    *result = 0;
    return 1;
  }
  return 0;
}

int pm_atoll(char *text, int64_t *result) {
  if (all_digits(text)) {
    // strtoll sets errno only on failure, so a stale value must be cleared before errno is
    // returned as the result.
    errno = 0;
    long long v = strtoll(text, nullptr, 10);
    *result = v;
    return errno;
  }
  uppers(text);
  char suffix = '\0';
  char digits[PM_DIGITS_MAX + 1];
  if (pm_scan_str3(text, 'G', 'M', 'K', &suffix, digits) != 0) return 1;
  int32_t value;
  // A number that does not fit 32 bits is refused rather than saturated.
  if (pm_strtoi32(digits, &value) != 0) return 1;
  if (value == 0) {
    *result = 0;
    return 0;
  }
  return pm_checkll(value, suffix, result);
}

int pm_check_int(const char *text, int minimum, int maximum, int *result, int msg,
                 const char *text1, const char *text2) {
  bool bad = true;
  if (text && signed_decimal(text)) {
    int32_t value;
    int err = pm_strtoi32(text, &value);
    *result = value;
    // The value is stored even when out of range, so callers must look at the return code. Null or
    // malformed text leaves the result untouched.
    bad = err != 0 || value < minimum || value > maximum;
  }
  if (!bad) return 0;
  if (msg != -1) say_bad(msg, text1, text2);
  return 1;
}

int pm_getCL_int(const char *text, int minimum, int maximum, int *result, int *given,
                 const char *name, int msg, const char *text1, const char *text2) {
  int rc = pm_check_int(text, minimum, maximum, result, msg, text1, text2);
  // Exports the text as typed, so "+5" stays "+5" in the environment.
  if (rc == 0 && name) pm_putenv(name, text);
  if (given) *given = 1;
  return rc;
}

namespace {

// 1 for YES, 0 for NO, -1 for anything else.
int yes_no(const char *text) {
  // The length limit ensures that the three-character copy below holds the whole text; otherwise
  // "YESX" would be cut to "YES" and accepted.
  if (!text || strlen(text) > 3) return -1;
  char up[4] = {0, 0, 0, 0};
  for (int i = 0; i < 3 && text[i]; i++)
    up[i] = static_cast<char>(toupper(static_cast<unsigned char>(text[i])));
  if (strcmp(up, "YES") == 0) return 1;
  if (strcmp(up, "NO") == 0) return 0;
  return -1;
}

}  // namespace

int pm_check_bool(const char *text, int *result, char **copy, int msg, const char *text1,
                  const char *text2) {
  int v = yes_no(text);
  if (v < 0) {
    say_bad(msg, text1, text2);
    return 1;
  }
  if (result) *result = v;
  if (copy) pm_store_EV(v ? "YES" : "NO", copy);
  return 0;
}

int pm_getCL_bool(const char *text, char **textp, int *result, const char *name, int *given,
                  int msg, const char *text1, const char *text2) {
  if (given) *given = 1;
  // Hands back the caller's own pointer, not a copy, and does so even when the value turns out to
  // be bad.
  if (textp) *textp = const_cast<char *>(text);
  int v = yes_no(text);
  if (v < 0) {
    if (msg != -1) say_bad(msg, text1, text2);
    return 1;
  }
  if (result) *result = v;
  if (name) pm_putenv(name, v ? "YES" : "NO");
  return 0;
}

// Null is stored as an empty copy. The pointer held before is replaced, not freed.
void pm_store_EV(const char *text, char **dest) { *dest = PM_STRDUP(text ? text : ""); }
