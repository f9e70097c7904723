// Handling of one option value by the kind of its row: numbers, YES/NO,
// texts, sizes and keywords; defaults of unset variables; messages.
#include <cstdlib>
#include <cstring>

#include "pm_common.h"
#include "pm_common_checks.h"
#include "pm_common_options_int.h"
#include "sayMessage.h"
#include "x_compat_linux.h"

namespace {

// Messages that take only the value (83: only the flag; 20: nothing).
bool value_only_msg(int msg) {
  // Must agree with the arguments each message text takes, since pm_opt_say chooses its call by
  // this answer. Message 83 is listed although it takes the flag, so pm_opt_say tests for it
  // first.
  switch (msg) {
    case 83: case 129: case 411: case 412: case 737: case 738: case 748: case 749: case 762:
      return true;
    default:
      return msg >= 732 && msg <= 736;
  }
}

int bad_msg(const pm_option &o, const pm_parse_ctx &c) { return c.from_flag ? o.flag_msg : o.var_msg; }

// flag_name replaces only the flag as typed. A bad variable is reported under its own name.
const char *msg_name(const pm_option &o, const char *name, const pm_parse_ctx &c) {
  return c.from_flag && o.flag_name ? o.flag_name : name;
}

// The caller owns the copy and frees it.
char *upper_copy(const char *value) {
  char *up = PM_STRDUP(value);
  uppers(up);
  return up;
}

// The flag exports its value; pass 2 puts an upper-cased variable back
// upper-cased.
void export_value(const pm_option &o, const char *value, const char *original,
                  const pm_parse_ctx &c) {
  // original is the text before upper-casing. In an O_UPPER row a variable "64k" is put back as
  // "64K", while "64K" needs no write.
  if (c.from_flag) {
    if (!(o.flags & O_NOEXPORT)) pm_putenv(o.var, value);
  } else if ((o.flags & O_UPPER) && strcmp(value, original) != 0) {
    pm_putenv(o.var, value);
  }
}

int int_value(const pm_option &o, const char *value, const char *name, pm_parse_ctx &c) {
  int n;
  if (pm_check_int_say(value, o.min, o.max, &n, bad_msg(o, c), msg_name(o, name, c)) != 0)
    return H_BAD;
  // Reached only after the range check, so bad text leaves the target alone. An O_NOSTORE row is
  // still validated and, from a flag, exported.
  if (!(o.flags & O_NOSTORE)) *static_cast<int *>(o.target) = n;
  export_value(o, value, value, c);
  return H_OK;
}

int bool_value(const pm_option &o, const char *value, const char *name, pm_parse_ctx &c) {
  // Only a variable can be empty without complaint: an empty MP_RESD stores its row's dnum, -1,
  // just as if it were unset. An empty flag value goes on to the check.
  if (!c.from_flag && (o.flags & O_EMPTY_NONE) && value[0] == '\0') {
    *static_cast<int *>(o.target) = o.dnum;
    return H_OK;
  }
  int v;
  // Exporting is left to pm_getCL_bool, which gets the variable's name, or null if nothing is to
  // be exported. That is why export_value is not called here.
  const char *export_name = c.from_flag && !(o.flags & O_NOEXPORT) ? o.var : nullptr;
  if (pm_getCL_bool(value, nullptr, &v, export_name, nullptr, bad_msg(o, c),
                    msg_name(o, name, c), value) != 0)
    return H_BAD;
  if (!(o.flags & O_NOSTORE)) *static_cast<int *>(o.target) = v;
  return H_OK;
}

int text_value(const pm_option &o, const char *value, const char *, pm_parse_ctx &c) {
  char **target = static_cast<char **>(o.target);
  // With O_NULL_FLAG, "-cnxdevice NULL" clears the device, while MP_CNXDEVICE=NULL keeps the
  // literal text. Without it, as for the host file, both sources clear.
  bool null_none = (o.flags & O_NULL_NONE) && (c.from_flag || !(o.flags & O_NULL_FLAG));
  if ((null_none && strcmp(value, "NULL") == 0) ||
      ((o.flags & O_EMPTY_NONE) && value[0] == '\0')) {
    *target = nullptr;
    return H_OK;
  }
  pm_store_EV(value, target);
  export_value(o, value, value, c);
  return H_OK;
}

// Sizes: digits only, or a number with K or M (optionally followed by B),
// at most o.max bytes.
int size_value(const pm_option &o, const char *value, const char *name, pm_parse_ctx &c) {
  const char *mname = msg_name(o, name, c);
  char *up = upper_copy(value);
  int rc = H_BAD;
  uint32_t bytes = 0;
  // Stays true for an empty text, which is why up[0] is tested before the conversion.
  bool digits_only = true;
  for (const char *p = up; *p; p++) digits_only = digits_only && *p >= '0' && *p <= '9';
  if (digits_only) {
    int32_t n;
    // The limit is inclusive: with a max of 16777216 that number passes and 16777217 is refused.
    if (up[0] != '\0' && pm_strtoi32(up, &n) == 0 && n <= o.max) {
      bytes = static_cast<uint32_t>(n);
      rc = H_OK;
    } else {
      pm_opt_say(MSG_ERROR, 309, mname, value);
    }
  } else {
    char suffix = '\0';
    char digits[PM_DIGITS_MAX + 1];
    int32_t n = 0;
    // The scan looks for capital K and M, so it needs the upper-cased copy.
    if (pm_scan_str(up, 'K', 'M', &suffix, digits) != 0) {
      pm_opt_say(MSG_ERROR, c.from_flag ? 92 : 103, name, value);
    } else if (pm_strtoi32(digits, &n) != 0 || pm_checkit(n, suffix, &bytes) != 0) {
      if (c.from_flag)
        pm_opt_say(MSG_ERROR, 91, name, digits);
      else
        pm_opt_say(MSG_ERROR, 102, name, value);
    } else if (bytes > static_cast<uint32_t>(o.max)) {
      pm_opt_say(MSG_ERROR, 309, mname, value);
    } else {
      rc = H_OK;
    }
  }
  // A failure leaves target and environment unchanged. The cast cannot turn negative, because
  // bytes is at most o.max, itself an int.
  if (rc == H_OK) {
    *static_cast<int *>(o.target) = static_cast<int>(bytes);
    export_value(o, up, value, c);
  }
  free(up);
  return rc;
}

int keyword_value(const pm_option &o, const char *value, const char *name, pm_parse_ctx &c) {
  char *up = upper_copy(value);
  bool ok = false;
  for (const char *const *k = o.keywords; *k && !ok; k++) ok = strcmp(up, *k) == 0;
  // text may point into up, so up is freed only after the last use of text.
  const char *text = (o.flags & O_KEEP_CASE) ? value : up;
  int rc = H_OK;
  if (ok) {
    if (!(o.flags & O_NOSTORE)) pm_store_EV(text, static_cast<char **>(o.target));
    export_value(o, text, value, c);
  } else if (c.from_flag) {
    // Only a flag can stop the parse or export a refused word. A bad variable returns H_BAD
    // whatever the row's O_BAD_ flags say.
    pm_opt_say(MSG_ERROR, o.flag_msg, msg_name(o, name, c), value);
    if (o.flags & O_BAD_EXPORT) pm_putenv(o.var, text);
    rc = (o.flags & O_BAD_STOP) ? H_STOP : H_BAD;
  } else {
    pm_opt_say(MSG_ERROR, o.var_msg, name, value);
    rc = H_BAD;
  }
  free(up);
  return rc;
}

}  // namespace

int pm_check_int_say(const char *text, int minimum, int maximum, int *result, int msg,
                     const char *name) {
  // These messages take a single argument, so the check gets -1 and no names, and the report is
  // made here.
  if (value_only_msg(msg)) {
    if (pm_check_int(text, minimum, maximum, result, -1, nullptr, nullptr) == 0) return 0;
    pm_opt_say(MSG_ERROR, msg, name, text);
    return 1;
  }
  return pm_check_int(text, minimum, maximum, result, msg, name, text);
}

void pm_opt_say(unsigned level, int msg, const char *name, const char *value) {
  // The order of the tests matters: value_only_msg is also true for 83, which would then show the
  // value instead of the flag.
  if (msg == 20)
    _sayMessage_noX(level, jobrun_cat, msg);
  else if (msg == 83)
    _sayMessage_noX(level, jobrun_cat, msg, name);
  else if (value_only_msg(msg))
    _sayMessage_noX(level, jobrun_cat, msg, value);
  else
    _sayMessage_noX(level, jobrun_cat, msg, name, value);
}

int pm_option_value(const pm_option &o, const char *value, const char *name, pm_parse_ctx &c) {
  // Set before the value is examined, so the marker means "given", not "valid".
  if (o.marker) *o.marker = 1;
  switch (o.kind) {
    case K_INT: return int_value(o, value, name, c);
    case K_BOOL: return bool_value(o, value, name, c);
    case K_TEXT: return text_value(o, value, name, c);
    case K_SIZE: return size_value(o, value, name, c);
    case K_KEYWORD: return keyword_value(o, value, name, c);
    case K_FUNC: return o.handler(o, value, name, c);
  }
  return H_BAD;
}

void pm_option_default(const pm_option &o) {
  // Texts get a heap copy because dtext is a constant. Every other kind stores dnum as an int.
  if ((o.flags & O_DEFAULT) && o.target) {
    if (o.kind == K_TEXT) {
      char **target = static_cast<char **>(o.target);
      *target = o.dtext ? PM_STRDUP(o.dtext) : nullptr;
    } else {
      *static_cast<int *>(o.target) = o.dnum;
    }
  }
  // Independent of O_DEFAULT: the -task_affinity row exports "-1" but leaves its target untouched.
  // A row with this flag needs both var and dtext.
  if (o.flags & O_DEF_EXPORT) pm_putenv(o.var, o.dtext);
}
