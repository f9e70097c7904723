// Captures what is written on descriptor 2 (where catalog messages go)
// into a temporary file for the duration of a test step.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

class StderrCapture {
 public:
  StderrCapture() {
    fflush(stderr);
    char path[] = "/tmp/pm_stderr_XXXXXX";
    fd_ = mkstemp(path);
    unlink(path);
    saved_ = dup(2);
    dup2(fd_, 2);
  }
  ~StderrCapture() { finish(); }
  // Restores descriptor 2 and returns what was written.
  std::string finish() {
    if (saved_ >= 0) {
      fflush(stderr);
      dup2(saved_, 2);
      close(saved_);
      saved_ = -1;
      text_.clear();
      char buf[4096];
      ssize_t n;
      lseek(fd_, 0, SEEK_SET);
      while ((n = read(fd_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
      close(fd_);
    }
    return text_;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string text_;
};
