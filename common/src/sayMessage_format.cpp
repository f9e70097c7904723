// Checks a catalog text against the arguments of a message call before the
// text is used as a printf format: every conversion must take, in order,
// exactly one of the call's arguments with the matching type, and texts with
// %n, '*' widths or positional arguments are never used.
#include <cstddef>
#include <cstdint>

#include "sayMessage.h"

namespace {

enum Length { LEN_NONE, LEN_HH, LEN_H, LEN_L, LEN_LL, LEN_J, LEN_Z, LEN_T, LEN_BIG_L };

bool is_flag(char c) { return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0' || c == '\'' || c == 'I'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads the length modifier at p.
Length read_length(const char *&p) {
  switch (*p) {
    case 'h':
      ++p;
      if (*p == 'h') {
        ++p;
        return LEN_HH;
      }
      return LEN_H;
    case 'l':
      ++p;
      if (*p == 'l') {
        ++p;
        return LEN_LL;
      }
      return LEN_L;
    case 'q': ++p; return LEN_LL;
    case 'j': ++p; return LEN_J;
    case 'z':
    case 'Z': ++p; return LEN_Z;
    case 't': ++p; return LEN_T;
    case 'L': ++p; return LEN_BIG_L;
    default: return LEN_NONE;
  }
}

// Size in bytes of the integer argument an integer conversion reads (0: none).
size_t integer_size(Length len) {
  switch (len) {
    case LEN_NONE:
    case LEN_HH:
    case LEN_H: return sizeof(int);  // promoted to int
    case LEN_L: return sizeof(long);
    case LEN_LL: return sizeof(long long);
    case LEN_J: return sizeof(intmax_t);
    case LEN_Z: return sizeof(size_t);
    case LEN_T: return sizeof(ptrdiff_t);
    default: return 0;
  }
}

size_t signature_integer_size(char sig) {
  switch (sig) {
    case 'd': return sizeof(int);
    case 'l': return sizeof(long);
    case 'L': return sizeof(long long);
    default: return 0;
  }
}

// Whether the conversion (length, letter) takes an argument of class sig.
bool conversion_takes(Length len, char conv, char sig) {
  switch (conv) {
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
    case 'o': {
      size_t want = signature_integer_size(sig);
      return want != 0 && integer_size(len) == want;
    }
    case 'c': return (len == LEN_NONE || len == LEN_L) && sig == 'd';  // int / wint_t
    case 's': return len == LEN_NONE && sig == 's';
    case 'p': return len == LEN_NONE && sig == 'p';
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A': return (len == LEN_NONE || len == LEN_L) && sig == 'f';
    default: return false;  // %n, %m, wide texts and anything unknown
  }
}

}  // namespace

bool pm_catalog_text_matches(const char *text, const char *signature) {
  if (text == nullptr || signature == nullptr) return false;
  const char *sig = signature;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    while (*p != '\0' && is_flag(*p)) ++p;
    if (*p == '*') return false;
    while (is_digit(*p)) ++p;
    if (*p == '$') return false;  // positional argument
    if (*p == '.') {
      ++p;
      if (*p == '*') return false;
      while (is_digit(*p)) ++p;
    }
    Length len = read_length(p);
    if (*p == '\0' || *sig == '\0') return false;
    if (!conversion_takes(len, *p, *sig)) return false;
    ++sig;
  }
  return *sig == '\0';
}
