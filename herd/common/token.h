// The lexer of typed commands and filter expressions: it reads one token
// at a time in place over a NUL-terminated line, with the "C" locale's
// character classes.
#ifndef HERD_TOKEN_H
#define HERD_TOKEN_H

#include <string>

enum TokenType {
  END = 0,         // the end of the line; the text is empty
  IDENTIFIER = 1,  // a letter or underscore, then letters, digits, underscores
  NUMBER = 2,      // decimal digits
  SYMBOL = 3,      // any other character, or a backslash and the next one
  QUOTATION = 4,   // a quoted text, the quotes included
  ERRFORMAT = 5,   // a quotation cut short by a character that may not stand in it
};

// A syntax error throws the token itself: its error text and Cursor() show
// where the line went wrong.
class Token {
 public:
  explicit Token(const char* line);

  TokenType Next();
  // The kind of the token Next() would read; the position stays.
  TokenType LookAhead();
  // One step back: the next Next() reads the current token again.
  void Retract();
  void SkipSpace();
  const char* Cursor() const { return begin; }
  const char* Error() const { return error; }

  bool operator==(char c) const { return *begin == c; }
  bool operator!=(char c) const { return *begin != c; }
  // Prefix comparison: the token equals every word it abbreviates (and
  // every word at END).
  bool operator==(const char* word) const;
  bool operator!=(const char* word) const { return !(*this == word); }

  // The decimal value at the token (sign included, as strtol reads it),
  // held to the range of int.
  operator int() const;
  operator char() const { return *begin; }
  operator std::string() const { return std::string(begin, static_cast<size_t>(end - begin)); }

  // Sets the error text to message `code` and throws a copy of the token.
  [[noreturn]] void Throw(int code);
  // The same for the previous token.
  [[noreturn]] void ThrowPrev(int code);

  TokenType type;
  const char* prev;
  const char* begin;
  const char* end;
  const char* error;
};

#endif
