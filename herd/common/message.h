// Numbered messages (built-in texts, optionally from the catalog
// "qvx_shell.cat"), levelled output with a program prefix, and the error
// exception of the shell.
#ifndef HERD_MESSAGE_H
#define HERD_MESSAGE_H

#include <map>

#include "stream.h"
#include "value.h"

#define HERD_PRINTF(f, a) __attribute__((format(printf, f, a)))

// Default texts by message number; `index` gives each number's message
// number in the catalog (its position in ascending order, from 1).
class MessageCatalog : public std::map<int, const char*> {
 public:
  MessageCatalog();
  int GetIndex(int code) const;

 private:
  std::map<int, int> index;
};

extern MessageCatalog message_catalog;

// The highest level that `info` prints.
extern int info_level;
// Printed as plain text in front of every `info` line; whoever sets it hands
// over text that stays valid.
extern const char* info_prefix;

// The text of message `code`; 800 and numbers from 900 up come without their
// "5270-NNN  " identifier.  An unknown number gives a fallback text.
const char* get_message(int code);

// Prints the prefix and the formatted text when level <= info_level: on
// standard output for levels up to 0, on standard error above.
void info(int level, const char* format, ...) HERD_PRINTF(2, 3);
// The same with the text of message `code` as the format.  A template, so
// that info(0, code, text) is not taken for the log-file form below.
void info_message(int level, int code, ...);
template <class... Args>
void info(int level, int code, Args... args) {
  info_message(level, code, args...);
}
// Appends the prefix and the formatted text as one line to the log `file`,
// which this process creates (0600) on its first line and keeps open.  A file
// that already exists at the name is not used: the line goes to standard
// error, as for any log that cannot be opened.
void info(const char* file, int level, const char* format, ...) HERD_PRINTF(3, 4);

// An error with its text and the errno of the moment it was raised.  The
// formatting constructors throw a copy of the new error at once.
class Error : public Value {
 public:
  Error();
  explicit Error(const char* format, ...) HERD_PRINTF(2, 3);
  explicit Error(int code, ...);

  void Show(bool showErrno = false) const;
  void Show(const char* file, bool showErrno = false) const;

  int errorNo;
  char message[BUFFER_SIZE];
};

Stream& operator<<(Stream& stream, const Error& error);
Stream& operator>>(Stream& stream, Error& error);

#endif
