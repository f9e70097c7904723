// Closes a descriptor when a call that may raise leaves the scope early.
#pragma once

#include <unistd.h>

#include <cerrno>

class FdGuard {
 public:
  explicit FdGuard(int fd) : fd(fd) {}
  ~FdGuard() {
    if (fd != -1) {
      int saved = errno;  // the error being raised keeps its errno
      close(fd);
      errno = saved;
    }
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int release() {
    int kept = fd;
    fd = -1;
    return kept;
  }

 private:
  int fd;
};
