// Captures what is written on descriptor 2 (where catalog messages go)
// into a temporary file for the duration of a test step.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// Makes the catalog library find the catalog built in this tree, whatever
// the language settings of the calling shell.
inline void use_built_catalog() {
  const char *build = getenv("PM_BUILD_DIR");
  if (getenv("NLSPATH") == nullptr && build != nullptr)
    setenv("NLSPATH", (std::string(build) + "/share/locale/%L/%N").c_str(), 1);
  setenv("LANG", "C", 1);
  unsetenv("LC_MESSAGES");
  unsetenv("LC_ALL");
}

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
