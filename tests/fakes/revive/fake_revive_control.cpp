// The control files and the log of the checkpoint product stand-ins.
#include "fake_revive_control.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace {
std::string path(const char *name) { return std::string(FAKE_REVIVE_DIR) + "/" + name; }
}  // namespace

std::vector<std::string> fake_revive_lines(const char *name) {
  std::vector<std::string> lines;
  std::ifstream in(path(name));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

bool fake_revive_exists(const char *name) { return access(path(name).c_str(), F_OK) == 0; }

std::string fake_revive_program() {
  std::ifstream in("/proc/self/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

void fake_revive_log(const std::string &text) {
  std::string line = fake_revive_program() + " " + std::to_string(getpid()) + " " + text + "\n";
  int fd = open(path("log").c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t n = write(fd, line.data(), line.size());  // one write: lines of several processes stay whole
  (void)n;
  close(fd);
}
