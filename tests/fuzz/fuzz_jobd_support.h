// What the daemon's fuzz targets share: the daemon's start-block state set
// back between runs (the daemon reads one block in its life), its log sent
// to /dev/null so that every log line is formatted, and a services database
// that knows the daemon service, so that the reader never ends the process.
#pragma once

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pm_common_options.h"
#include "pm_contact.h"
#include "pm_contact_taskenv.h"
#include "pm_jobd.h"
#include "pm_jobd_fanout.h"
#include "pm_jobd_start_block.h"
#include "pm_jobd_tasks.h"
#include "pm_tables.h"

// The daemon service "rur5<suffix>" is looked up by name; a missing entry
// ends the daemon.  Every such name is known here, on port 1.
extern "C" struct servent *getservbyname(const char *name, const char *) {
  static char proto[] = "tcp";
  static char *aliases[] = {nullptr};
  static servent entry;
  if (strncmp(name, "rur5", 4) != 0) return nullptr;
  entry.s_name = const_cast<char *>("rur5");
  entry.s_aliases = aliases;
  entry.s_port = htons(1);
  entry.s_proto = proto;
  return &entry;
}

inline char **fuzz_saved_environ = nullptr;

inline void fuzz_jobd_init() {
  extern char **environ;
  fuzz_saved_environ = environ;
  // Nothing the block names (a catalog path, /dev/stdin) can wait on input.
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd < 0) abort();
  dup2(null_fd, 0);
  if (null_fd != 0) close(null_fd);
  jobd_lfp = fopen("/dev/null", "w");
  if (jobd_lfp == nullptr) abort();
  jobdlog = 1;
  jobd_logfile_name[0] = '\0';
  setMessageBuffer(msgbuf, JOBD_MSGBUF_SIZE);
  snprintf(myname, sizeof myname, "fuzzhost");
}

// The tables and values of one start block go back to their state before
// the block was read.  Memory of earlier runs is dropped, not freed: the
// daemon keeps it for its whole life.
inline void fuzz_jobd_reset(int taskid, int family) {
  extern char **environ;
  environ = fuzz_saved_environ;
  my_taskid = taskid;
  isFamily = family;
  userid = groupid = priority = ib_instances = envc = jobdlog_wanted = 0;
  nprocs = wtab_count_mpi = wtab_count_qmsg = user_space = newjob = 0;
  home_version = home_qssec = masters_count = smpoptscount = 0;
  username = groupname = pwd = libpath_value = ld_library_path_value = nullptr;
  env = nullptr;
  inst_data = nullptr;
  homenodename = nullptr;
  jobid = 0;
  load_wtab = interactive_dk = mp_batch = 0;
  mp_procs = 1;
  mp_hops = 1;
  br_factor = 0;
  num_masters = 0;
  nextSpawn = job_type = 0;
  master_exited = nullptr;
  num_tasks = 0;
  task_info = nullptr;
}
