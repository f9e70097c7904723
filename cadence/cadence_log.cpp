// The log of cadence: written for the user the program works for, so it is
// created with that user's credentials and never follows a link.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <vector>

#include "cadence.h"

FILE *logfile = nullptr;

void cad_log(const char *format, ...) {
  if (logfile == nullptr) return;
  va_list ap;
  va_start(ap, format);
  vfprintf(logfile, format, ap);
  va_end(ap);
  fflush(logfile);
}

namespace {

// The file-system identity of this process, switched to a user and back.
struct fs_identity {
  std::vector<gid_t> saved_groups;
  bool groups_changed = false;
  uid_t saved_fsuid = 0;
  gid_t saved_fsgid = 0;

  bool become(uid_t uid, gid_t gid) {
    if (geteuid() == 0) {
      int n = getgroups(0, nullptr);
      if (n < 0) return false;
      saved_groups.resize(static_cast<size_t>(n));
      if (n > 0 && getgroups(n, saved_groups.data()) < 0) return false;
      std::vector<gid_t> groups(1, gid);
      struct passwd *pw = getpwuid(uid);
      if (pw != nullptr) {
        int count = 64;
        groups.resize(static_cast<size_t>(count));
        if (getgrouplist(pw->pw_name, gid, groups.data(), &count) < 0) {
          groups.resize(static_cast<size_t>(count));
          if (getgrouplist(pw->pw_name, gid, groups.data(), &count) < 0) count = 1, groups[0] = gid;
        }
        groups.resize(static_cast<size_t>(count));
      }
      if (setgroups(groups.size(), groups.data()) != 0) return false;
      groups_changed = true;
    }
    saved_fsgid = static_cast<gid_t>(setfsgid(gid));
    saved_fsuid = static_cast<uid_t>(setfsuid(uid));
    // setfsuid reports the previous value; a second call shows the new one.
    return static_cast<uid_t>(setfsuid(uid)) == uid && static_cast<gid_t>(setfsgid(gid)) == gid;
  }

  void restore() {
    setfsuid(saved_fsuid);
    setfsgid(saved_fsgid);
    if (groups_changed) setgroups(saved_groups.size(), saved_groups.data());
  }
};

}  // namespace

FILE *cad_open_log(const char *path, uid_t uid, gid_t gid) {
  fs_identity id;
  int fd = -1;
  if (id.become(uid, gid)) fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  int saved = errno;
  id.restore();
  if (fd < 0) {
    errno = saved;
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != uid) {
    close(fd);
    return nullptr;
  }
  FILE *f = fdopen(fd, "w");
  if (f == nullptr) close(fd);
  return f;
}
