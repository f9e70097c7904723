// The restart data of a host-list allocation: what a restarted job needs to
// know about the allocation, written when checkpointing is enabled.
#include "pm_alloc_restart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "pm_common.h"
#include "pm_common_options.h"
#include "pm_jobrun.h"
#include "pm_tables.h"

namespace {
// Writes two files for a restarted job: first key=value lines that describe the allocation, then
// the host names, one per task. Each text is collected in a growing buffer through add and handed
// whole to pm_write_new_file, which does not replace an existing file. The nodes table must be
// filled beforehand, as the instance counts and modes come from its first entry. A failure with
// the first file ends the work before the second.
void add(char **buf, int *size, int *len, const char *fmt, ...) __attribute__((format(printf, 4, 5)));

void add(char **buf, int *size, int *len, const char *fmt, ...) {
  char piece[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(piece, sizeof piece, fmt, ap);
  va_end(ap);
  if (strappend(buf, size, len, piece) != 0) PM_OUT_OF_MEMORY();
}
}  // namespace

int pm_write_new_file(const char *path, const char *text, int len) {
  // O_EXCL makes the call fail if anything already has this name, and 0600 keeps the new file to
  // its owner.
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  int err = fd < 0 ? errno : pm_write_all(fd, text, len);
  // A close error is taken only when nothing failed earlier, so the message reports the first
  // error.
  if (fd >= 0 && close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 768, path, err);
    return -1;
  }
  return 0;
}

int pm_write_hostlist_restart_data(int nprocs) {
  if (rum) return 0;  // the files of the run that started under the product stay
  char *buf = nullptr;
  int size = 0, len = 0;
  const pm_node &t0 = nodes[0];
  add(&buf, &size, &len, "procs=%d\n", nprocs);
  add(&buf, &size, &len, "key=%d\n", static_cast<int>(getpid()));
  add(&buf, &size, &len, "dockh=0\n");
  if (mp_physnet) add(&buf, &size, &len, "physnet=%s\n", mp_physnet);
  add(&buf, &size, &len, "mpi_instances=%d\n", t0.mpi_instances);
  add(&buf, &size, &len, "qmsg_instances=%d\n", t0.qmsg_instances);
  // A mode of 0 leaves its line out of the file.
  if (t0.mpi_mode) add(&buf, &size, &len, "mpi_mode=%d\n", t0.mpi_mode);
  if (t0.qmsg_mode) add(&buf, &size, &len, "qmsg_mode=%d\n", t0.qmsg_mode);
  int rc = pm_write_new_file(jobrun_datfile, buf, len);
  free(buf);
  if (rc != 0) return -1;

  // The old buffer is freed, so pointer and counters start over together for the second text.
  buf = nullptr;
  size = len = 0;
  for (int t = 0; t < nprocs; t++) add(&buf, &size, &len, "%s\n", nodes[t].name);
  // With no tasks buf is still null, and an empty file is written.
  rc = pm_write_new_file(jobrun_hfile, buf ? buf : "", len);
  free(buf);
  return rc;
}
