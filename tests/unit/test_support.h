// Helpers shared by the unit tests: the built catalog, the test security
// libraries, and capturing what is written on descriptor 2 (where catalog
// messages go) into a temporary file for the duration of a test step.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sayMessage.h"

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

// Opens the catalog built in this tree as the programs' catalog, once.
inline void open_test_catalog() {
  extern CatalogHandle *jobrun_cat;
  if (jobrun_cat != nullptr) return;
  use_built_catalog();
  jobrun_cat = initMessage_noX("qvjobrun.cat", 1, jobrun_msgtbl);
}

// The directory of the test security libraries: under PM_BUILD_DIR, else
// beside the test binary (build/tests/fakes/qssec).  Looked up once, since
// some tests replace the environment.
inline std::string fake_qssec_dir() {
  static const std::string dir = [] {
    if (const char *b = getenv("PM_BUILD_DIR")) return std::string(b) + "/tests/fakes/qssec";
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string path = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string("./x");
    return path.substr(0, path.rfind('/')) + "/fakes/qssec";
  }();
  return dir;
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
