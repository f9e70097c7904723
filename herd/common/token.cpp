// Command lexer.
#include "token.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "assertion.h"
#include "message.h"

namespace {

// Character classes of the "C" locale, whatever the program's locale.
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_print(char c) { return c >= 32 && c <= 126; }

}  // namespace

Token::Token(const char* line) : type(END), prev(line), begin(line), end(line), error(nullptr) {
  HERD_ASSERT(line);
}

void Token::SkipSpace() {
  while (is_space(*end)) end++;
}

TokenType Token::Next() {
  SkipSpace();
  // Only one earlier start is remembered, so Retract can go back a single token.
  prev = begin;
  begin = end;
  char c = *begin;
  if (is_letter(c) || c == '_') {
    type = IDENTIFIER;
    while (is_letter(*end) || is_digit(*end) || *end == '_') end++;
  } else if (is_digit(c)) {
    type = NUMBER;
    while (is_digit(*end)) end++;
  } else if (c == '\0') {
    // The end stays on the NUL, so further calls keep returning END.
    type = END;
  } else if (c == '\'' || c == '"') {
    // Up to the same quote not directly behind a backslash; nothing is
    // unescaped.
    const char* p = begin + 1;
    while (is_print(*p) && !(*p == c && p[-1] != '\\')) p++;
    // The scan also stops at a character outside 32 to 126, the NUL included, so the character
    // under p tells a closed quotation from a broken one.
    if (*p == c) {
      type = QUOTATION;
      end = p + 1;
    } else {
      type = ERRFORMAT;
      end = p;
    }
  } else {
    type = SYMBOL;
    // A backslash that ends the line is taken alone; two characters would step over the NUL.
    end = begin + ((c == '\\' && begin[1] != '\0') ? 2 : 1);
  }
  return type;
}

TokenType Token::LookAhead() {
  TokenType saved_type = type;
  const char *saved_prev = prev, *saved_begin = begin, *saved_end = end;
  TokenType next = Next();
  type = saved_type;
  prev = saved_prev;
  begin = saved_begin;
  end = saved_end;
  return next;
}

void Token::Retract() {
  // Next() starts from the end, so moving it to the current start makes that token come again,
  // while Cursor() already shows the previous one.
  end = begin;
  begin = prev;
}

bool Token::operator==(const char* word) const {
  // Only the token's own length is compared: "sta" equals "status", but "statusx" does not.
  return std::strncmp(begin, word, static_cast<size_t>(end - begin)) == 0;
}

Token::operator int() const {
  int saved = errno;
  long v = std::strtol(begin, nullptr, 10);
  errno = saved;
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

void Token::Throw(int code) {
  error = get_message(code);
  // The copy still points into the caller's line, which must outlive the handler.
  throw Token(*this);
}

void Token::ThrowPrev(int code) {
  Retract();
  Throw(code);
}
