// The administrator's settings of the QSSEC method (a root-owned system
// file): whether a daemon whose method is QSSEC accepts a launcher that does
// not use it (no SECONHOME record), with the host-based check alone.  Off
// unless the file says so: otherwise anyone could skip the credential by
// leaving the record out.
//
//   # comment
//   ACCEPT_COMPAT_LAUNCHERS yes|no
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "pm_jobd_auth.h"
#include "pm_paths.h"

namespace {

std::string policy_path = PM_QSSEC_POLICY_FILE;
constexpr size_t POLICY_MAX = 4096;

// The file's text when it is a regular file owned by root that only root
// can write; false (with *why) otherwise.
bool read_trusted(const char *path, std::string *text, const char **why) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) {
    *why = errno == ENOENT ? nullptr : "cannot be opened";
    return false;
  }
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
            (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && st.st_size <= static_cast<off_t>(POLICY_MAX);
  *why = "is not a small regular file owned by root and writable by root only";
  char buf[POLICY_MAX];
  ssize_t n = ok ? read(fd, buf, sizeof buf) : -1;
  close(fd);
  if (n < 0) return false;
  text->assign(buf, static_cast<size_t>(n));
  return true;
}

}  // namespace

bool jobd_accepts_compat_launchers() {
  std::string text;
  const char *why = nullptr;
  if (!read_trusted(policy_path.c_str(), &text, &why)) {
    if (why != nullptr) jobd_log("%s %s: ignored\n", policy_path.c_str(), why);
    return false;
  }
  bool accept = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    char key[64], value[16];
    if (line.empty() || line[0] == '#') continue;
    if (sscanf(line.c_str(), " %63s %15s", key, value) == 2 && strcasecmp(key, "ACCEPT_COMPAT_LAUNCHERS") == 0)
      accept = strcasecmp(value, "yes") == 0;
  }
  return accept;
}

void jobd_qssec_policy_path_for_test(const char *path) { policy_path = path; }
