// Levelled output with the program's prefix, to the terminal or to a log.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "message.h"

int info_level = 0;
const char* info_prefix = "";

namespace {

std::mutex log_lock;
// Log files this process created, by name; they stay open.
std::map<std::string, int> log_files;

// The prefix and the formatted text as one line.
std::string compose(const char* format, va_list ap) {
  std::string line = info_prefix != nullptr ? info_prefix : "";
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n > 0) {
    size_t at = line.size();
    line.resize(at + static_cast<size_t>(n) + 1);
    std::vsnprintf(&line[at], static_cast<size_t>(n) + 1, format, ap);
    line.resize(at + static_cast<size_t>(n));
  }
  return line;
}

bool write_all(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

void print(int level, const char* format, va_list ap) {
  if (level > info_level) return;
  std::string line = compose(format, ap);
  FILE* to = level <= 0 ? stdout : stderr;
  std::fputs(line.c_str(), to);
  std::fflush(to);
}

// The descriptor of the log, created by this process; -1 when it cannot be
// created, also when something already exists at the name.
int log_descriptor(const char* file) {
  auto it = log_files.find(file);
  if (it != log_files.end()) return it->second;
  int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) log_files.emplace(file, fd);
  return fd;
}

}  // namespace

void info(int level, const char* format, ...) {
  int saved = errno;
  va_list ap;
  va_start(ap, format);
  print(level, format, ap);
  va_end(ap);
  errno = saved;
}

void info_message(int level, int code, ...) {
  int saved = errno;
  const char* format = get_message(code);
  va_list ap;
  va_start(ap, code);
  print(level, format, ap);
  va_end(ap);
  errno = saved;
}

void info(const char* file, int level, const char* format, ...) {
  if (level > info_level) return;
  int saved = errno;
  va_list ap;
  va_start(ap, format);
  std::string line = compose(format, ap);
  va_end(ap);
  {
    std::lock_guard<std::mutex> hold(log_lock);
    int fd = file != nullptr ? log_descriptor(file) : -1;
    if (fd < 0 || !write_all(fd, line)) write_all(STDERR_FILENO, line);
  }
  errno = saved;
}
