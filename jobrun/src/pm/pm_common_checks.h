// Validation and conversion of option values: decimal integers with a
// range, YES/NO switches, sizes with the suffixes K, M and G, and copies.
#pragma once

#include <cstdint>

// Unit sizes of the size suffixes.
constexpr uint32_t PM_UNIT_K = 1024u;
constexpr uint32_t PM_UNIT_M = 1048576u;
constexpr uint32_t PM_UNIT_G = 1073741824u;

// Longest digit text of a size; buffers for it hold PM_DIGITS_MAX + 1 bytes.
constexpr int PM_DIGITS_MAX = 255;

// Converts text to a signed 32-bit decimal the way strtol would on a 32-bit
// machine: stores the value (saturated) and returns 0 or ERANGE.  The text
// must be an optional sign and digits; anything else stores 0 and gives
// EINVAL.
int pm_strtoi32(const char *text, int32_t *value);

// Upper-cases the text in place (none is left alone).
void uppers(char *text);

// Splits a size text into its digit text and one suffix letter out of the
// allowed ones; returns 0 for a size, else 1.
int pm_scan_str3(const char *text, char allowed1, char allowed2, char allowed3, char *suffix,
                 char *digits);
int pm_scan_str(const char *text, char allowed1, char allowed2, char *suffix, char *digits);

// number times unit of the suffix: 0 and the product, or 1.
int pm_checkit(int32_t number, char suffix, uint32_t *result);
int pm_checkll(int32_t number, char suffix, int64_t *result);

// A plain decimal number or a size: 0 on success, else an error number or 1.
// The text is upper-cased in place when it is not all digits.
int pm_atoi(char *text, uint32_t *result);
int pm_atoll(char *text, int64_t *result);

// A decimal integer from minimum to maximum: 0, or 1 after message msg
// (none when msg is -1) with text1 and text2.
int pm_check_int(const char *text, int minimum, int maximum, int *result, int msg,
                 const char *text1, const char *text2);
// pm_check_int; exports name=text on success; sets *given to 1 always.
int pm_getCL_int(const char *text, int minimum, int maximum, int *result, int *given,
                 const char *name, int msg, const char *text1, const char *text2);

// A YES/NO text (any case, at most three characters): 0, or 1 after msg.
int pm_check_bool(const char *text, int *result, char **copy, int msg, const char *text1,
                  const char *text2);
// pm_check_bool without the copy; exports name="YES"/"NO" on success and
// prints nothing for msg -1.
int pm_getCL_bool(const char *text, char **textp, int *result, const char *name, int *given,
                  int msg, const char *text1, const char *text2);

// Stores a new copy of text into *dest.
void pm_store_EV(const char *text, char **dest);
