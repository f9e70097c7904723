// The environment script of a checkpointed run: a restart runs it to get
// back jobrun's environment and working directory before the command line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pm_common.h"
#include "pm_jobrun.h"

char *pm_shell_quote(const char *s) {
  size_t n = 3;  // two quotes and the NUL
  for (const char *p = s; *p != '\0'; ++p) n += *p == '\'' ? 4 : 1;
  char *out = static_cast<char *>(PM_MALLOC(n));
  char *o = out;
  *o++ = '\'';
  for (const char *p = s; *p != '\0'; ++p) {
    if (*p == '\'') {
      memcpy(o, "'\\''", 4);
      o += 4;
    } else {
      *o++ = *p;
    }
  }
  *o++ = '\'';
  *o = '\0';
  return out;
}

namespace {

// A shell can export only NAME=value with a name of letters, digits and
// underscores not starting with a digit; for other strings (such as a
// shell's exported functions) the export would fail and stop the script.
bool exportable(const char *entry) {
  const char *eq = strchr(entry, '=');
  if (eq == nullptr || eq == entry) return false;
  if (entry[0] >= '0' && entry[0] <= '9') return false;
  for (const char *p = entry; p < eq; ++p) {
    char c = *p;
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

void append(char **buf, int *size, int *len, const char *text) {
  if (strappend(buf, size, len, text) != 0) PM_OUT_OF_MEMORY();
}

void append_quoted_line(char **buf, int *size, int *len, const char *head, const char *text) {
  char *q = pm_shell_quote(text);
  append(buf, size, len, head);
  append(buf, size, len, q);
  append(buf, size, len, "\n");
  free(q);
}

}  // namespace

int pm_write_envfile(const char *path, char **env) {
  char *cwd = getcwd(nullptr, 0);
  if (cwd == nullptr) return errno;

  char *buf = nullptr;
  int size = 0, len = 0;
  append(&buf, &size, &len, "#!/bin/ksh\n");
  for (char **e = env; e != nullptr && *e != nullptr; ++e)
    if (exportable(*e)) append_quoted_line(&buf, &size, &len, "export ", *e);
  append_quoted_line(&buf, &size, &len, "cd ", cwd);
  // Each argument of the restarted command stays one word, unexpanded.
  append(&buf, &size, &len, "\"$@\"\n");
  free(cwd);

  // The name is predictable: never follow or reuse what is found there.  A
  // stale script of our own is removed; anyone else's cannot be, and the
  // exclusive create then fails.
  int err = 0;
  if (unlink(path) != 0 && errno != ENOENT) err = errno;
  int fd = err != 0 ? -1 : open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (err == 0 && fd < 0) err = errno;
  if (fd >= 0) {
    if (fchmod(fd, 0700) != 0) err = errno;
    if (err == 0) err = pm_write_all(fd, buf, len);
    if (close(fd) != 0 && err == 0) err = errno;
    if (err != 0) unlink(path);
  }
  free(buf);
  return err;
}
