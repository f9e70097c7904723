// The error exception: its formatting, showing and wire form.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "message.h"

// Sets up an empty error without throwing, so that there is an object for operator>> to fill.
Error::Error() : Value(0), errorNo(0) { message[0] = '\0'; }

// Does not return to the caller: once the text is formatted, a copy of this object is thrown, so
// declaring an Error is itself the throw.
Error::Error(const char* format, ...) : Value(0) {
  // Taken first, because get_message and the formatting may change errno.
  int saved = errno;
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(message, sizeof message, format, ap);
  va_end(ap);
  errorNo = saved;
  throw Error(*this);
}

Error::Error(int code, ...) : Value(0) {
  int saved = errno;
  const char* format = get_message(code);
  va_list ap;
  va_start(ap, code);
  std::vsnprintf(message, sizeof message, format, ap);
  va_end(ap);
  errorNo = saved;
  throw Error(*this);
}

void Error::Show(bool showErrno) const {
  if (showErrno)
    std::printf("%s [errno = %d]\n", message, errorNo);
  else
    std::printf("%s\n", message);
  std::fflush(stdout);
}

void Error::Show(const char* file, bool showErrno) const {
  if (showErrno)
    info(file, 0, "%s [errno = %d]\n", message, errorNo);
  else
    info(file, 0, "%s\n", message);
}

Stream& operator<<(Stream& stream, const Error& error) {
  return stream << static_cast<const char*>(error.message) << error.errorNo;
}

// Reads in the order operator<< wrote. A text longer than BUFFER_SIZE, NUL included, breaks the
// connection instead of overrunning message.
Stream& operator>>(Stream& stream, Error& error) {
  return stream >> error.message >> error.errorNo;
}
