// Checkpoints and restarts of a launcher that runs under the checkpoint/
// restart product: the control library, the checkpoint signal, the
// rendezvous of the signal with the daemons' readiness, the checkpoint step
// and the restart callback.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pm_alloc.h"
#include "pm_common.h"
#include "pm_common_options.h"
#include "pm_contact.h"
#include "pm_jobrun.h"
#include "pm_manager.h"
#include "pm_manager_revive.h"
#include "pm_paths.h"
#include "pm_tables.h"

// The network information table of the run loop; emptied when a job with
// user-space windows is checkpointed or restarted (absent in builds without
// that exchange).
void pm_info_clear(void) __attribute__((weak));

ckx_funcs_t *ckx_funcs = nullptr;
int rst_hdlr_invoked = 0;
int restarted = 0;
char jobrunckpt_file_name[64] = "";
int ckpt_active[2] = {-1, -1};

namespace {

volatile sig_atomic_t refuse_pending = 0;  // a signal's byte did not fit
int ckpt_dones_recd = 0;                     // every daemon is ready, the signal is awaited
int ckx_sig_recd = 0;                        // the signal came, the daemons are awaited

void *ckx_lib = nullptr;

void refuse() { ckx_funcs->ckx_ready_for_checkpoint(CKX_REFUSED, pm_revive_rst_hdlr, 0); }

void say_line(const char *text) {
  fputs(text, stderr);
  fflush(stderr);
}

bool user_space_windows() {
  const pm_node &n = nodes[0];
  return (n.mpi_instances > 0 && n.mpi_mode == 3) || (n.qmsg_instances > 0 && n.qmsg_mode == 3);
}

void clear_info_table() {
  if (pm_info_clear != nullptr) pm_info_clear();
}

// Copies the file src to dst: a plain copy; a stale copy at dst is removed
// first and the new one is created exclusively, never through a link.
// Returns 0 or the errno of the failure.
int copy_file(const char *src, const std::string &dst) {
  int in = open(src, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return errno;
  struct stat st;
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(in);
    return EINVAL;  // only a regular file is copied
  }
  int err = 0;
  if (unlink(dst.c_str()) != 0 && errno != ENOENT) err = errno;
  int out = err != 0 ? -1 : open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (err == 0 && out < 0) err = errno;
  char buf[8192];
  while (err == 0) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    err = pm_write_all(out, buf, static_cast<int>(n));
  }
  if (out >= 0 && close(out) != 0 && err == 0) err = errno;
  close(in);
  return err;
}

// Copies the file named by variable into the checkpoint directory under
// name (NULL: the part of its own name that begins with ".jobrun").
bool copy_into_ckptdir(const char *variable, const char *name) {
  const char *src = getenv(variable);
  int err = ENOENT;
  if (src != nullptr && *src != '\0') {
    std::string dst = std::string(ckptdir) + "/" + (name != nullptr ? name : pm_revive_copy_name(src));
    err = copy_file(src, dst);
  }
  if (err == 0) return true;
  _sayMessage_noX(MSG_ERROR, jobrun_cat, 770);
  _sayMessage_noX(MSG_ERROR, jobrun_cat, 551,
                  (std::string(variable) + " " + (src != nullptr ? src : "") + ": " + strerror(err)).c_str());
  return false;
}

bool copy_restart_files() {
  if (!copy_into_ckptdir("MP_I_JOBRUN_DATFILE", ".jobrun.rstdat")) return false;
  if (!mp_batch)
    for (const char *v : {"MP_I_JOBRUN_MAPFILE", "MP_I_JOBRUN_HFILE", "MP_I_JOBRUN_ENVFILE"})
      if (!copy_into_ckptdir(v, nullptr)) return false;
  if (interactive_dk && getenv("MP_DKFILE") == nullptr && !copy_into_ckptdir("MP_I_JOBRUN_JCFFILE", nullptr))
    return false;
  return true;
}

// ---- restart --------------------------------------------------------------------
[[noreturn]] void restart_failed() { pm_exit(-1); }

const char *restart_env(const char *name) { return ckx_funcs->ckx_getenv(name); }

void restart_sleep() {
  const char *v = restart_env("MP_S_JOBRUN_RESTART_SLEEP");
  if (v == nullptr) return;
  fprintf(stderr, "JOBRUN restart handler about to sleep for %s seconds...\n", v);
  fflush(stderr);
  int secs = atoi(v);
  if (secs > 0) sleep(static_cast<unsigned>(secs));
}

}  // namespace

// The marker of a scheduler job: an empty file, an existing one kept as it
// is; it must be a regular file of this user.
bool pm_revive_scheduler_marker(const char *id) {
  char path[64];
  snprintf(path, sizeof path, "/tmp/.jobrun.%s.dk", id);
  // Non-blocking: a FIFO at the name fails at once instead of waiting.
  int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  struct stat st;
  bool ok = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
  if (fd >= 0) close(fd);
  if (!ok) _sayMessage_noX(MSG_ERROR, jobrun_cat, 770);
  return ok;
}

// The marker of a host-list job: the checkpoint directory and a newline.
bool pm_revive_hostlist_marker(const char *id) {
  snprintf(jobrunckpt_file_name, sizeof jobrunckpt_file_name, "/tmp/.jobrun.%s.no_dk", id);
  std::string text = std::string(ckptdir) + "\n";
  int err = 0;
  if (unlink(jobrunckpt_file_name) != 0 && errno != ENOENT) err = errno;
  int fd = err != 0 ? -1 : open(jobrunckpt_file_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (err == 0 && fd < 0) err = errno;
  if (fd >= 0) {
    err = pm_write_all(fd, text.data(), static_cast<int>(text.size()));
    if (close(fd) != 0 && err == 0) err = errno;
  }
  if (err == 0) return true;
  _sayMessage_noX(MSG_ERROR, jobrun_cat, 768, jobrunckpt_file_name, err);
  jobrunckpt_file_name[0] = '\0';
  return false;
}

namespace {

// Entry e + 1 of the list is daemon entry e's new host; a shorter list
// leaves the remaining entries on their hosts.
void adopt_hosts(char **hosts) {
  if (hosts == nullptr || hosts[0] == nullptr) return;
  for (int e = 0; e < num_masters && hosts[e + 1] != nullptr; ++e) {
    for (int i = 0; i < master_info[e].count; ++i) {
      int t = master_info[e].tasks[i];
      snprintf(nodes[t].name, sizeof nodes[t].name, "%.*s", PM_NAME_MAX - 1, hosts[e + 1]);
      _sayDebug_noX(2, "Task %d restarted on node %s", t, nodes[t].name);
    }
  }
}

// Task t's attach line with its new host name and current address: the
// first two fields and everything after the old host are kept.
std::string restarted_line(int t) {
  const char *line = pm_attach_line(t);
  const char *p = line;
  for (int field = 0; field < 4 && *p != '\0'; ++field) {
    p = strchr(p, ' ');
    p = p != nullptr ? p + 1 : line + strlen(line);
  }
  if (*p == '\0') return "";
  return std::to_string(t) + " " + std::to_string(nodes[t].daemon + 1) + " " + nodes[t].addr + " " +
         nodes[t].name + " " + p;
}

}  // namespace

void pm_revive_attach_file(const char *id) {
  char path[64];
  snprintf(path, sizeof path, "/tmp/.qvx.%s.attach.cfg", id);
  // The count is that of the lines written: a task whose attach data never
  // came has none.
  std::string body;
  int count = 0;
  for (int t = 0; t < mp_procs; ++t) {
    std::string line = restarted_line(t);
    if (line.empty()) continue;
    body += line;
    ++count;
  }
  std::string text = "5100 ;\n" + std::to_string(count) + " ;\n" + body;
  if (access(path, R_OK) == 0) unlink(path);
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444);
  if (fd >= 0) fchmod(fd, 0444);
  int err = fd < 0 ? errno : pm_write_all(fd, text.data(), static_cast<int>(text.size()));
  if (fd >= 0) close(fd);
  if (err != 0) {
    _sayMessage_noX(MSG_ATTENTION, jobrun_cat, 407, path);
    return;
  }
  // The file of the hosts before the restart is gone; this one is removed at
  // the end like any attach file.
  if (attach_file_name[0] != '\0' && strcmp(attach_file_name, path) != 0) unlink(attach_file_name);
  snprintf(attach_file_name, sizeof attach_file_name, "%s", path);
}

namespace {

void send_job_key(const char *id) {
  const char *key = restart_env("MP_I_RESTART_JOB_KEY");
  clear_info_table();
  if (mp_batch) key = id;
  if (key == nullptr) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 780, "MP_I_RESTART_JOB_KEY");
    restart_failed();
  }
  _sayDebug_noX(3, "Sending job key %s to JOBDs", key);
  if (pm_broadcast_active(active, pm_first_level_count(), key, static_cast<int>(strlen(key)) + 1,
                          SSM_RESTART_JOB_KEY) != 0) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 542);
    restart_failed();
  }
}

}  // namespace

int get_ckx_dlsyms(void) {
  ckx_lib = dlopen(PM_CKX_LIB, RTLD_NOW | RTLD_GLOBAL);
  if (ckx_lib == nullptr) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 773, -1);
    const char *why = dlerror();
    if (why != nullptr) _sayMessage_noX(MSG_ERROR, jobrun_cat, 551, why);
    return -1;
  }
  ckx_funcs_t *f = static_cast<ckx_funcs_t *>(PM_CALLOC(1, sizeof(ckx_funcs_t)));
  const char *names[] = {"ckx_init", "ckx_ready_for_checkpoint", "ckx_getenv"};
  void *syms[3] = {};
  for (int i = 0; i < 3; ++i) {
    syms[i] = dlsym(ckx_lib, names[i]);
    if (syms[i] == nullptr) {
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 772, names[i]);
      free(f);
      return -1;
    }
  }
  f->ckx_init = reinterpret_cast<ckx_init_fn>(syms[0]);
  f->ckx_ready_for_checkpoint = reinterpret_cast<ckx_ready_for_checkpoint_fn>(syms[1]);
  f->ckx_getenv = reinterpret_cast<ckx_getenv_fn>(syms[2]);
  ckx_funcs = f;
  return 0;
}

int pm_revive_loop_setup(void) {
  if (ckx_funcs == nullptr && get_ckx_dlsyms() != 0) return -1;
  if (ckptdir == nullptr) pm_create_ckptdir();
  if (ckpt_active[0] < 0 && pipe2(ckpt_active, O_CLOEXEC | O_NONBLOCK) != 0) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 642, strerror(errno));
    return -1;
  }
  int rc = ckx_funcs->ckx_init(0, CKX_SIGNAL);
  _sayDebug_noX(2, "ckx_init returned %d", rc);
  return 0;
}

int pm_revive_ckpt_fd(void) { return ckpt_active[0]; }

void pm_handle_ckpt_sig(int sig) {
  if (sig != SIGVTALRM) return;
  int saved = errno;
  if (ckpt_active[1] < 0 || write(ckpt_active[1], "V", 1) != 1) refuse_pending = 1;
  errno = saved;
}

void pm_revive_refuse_pending(void) {
  if (!refuse_pending || ckx_funcs == nullptr) return;
  refuse_pending = 0;
  refuse();
}

void pm_revive_signal_readable(void) {
  char byte;
  ssize_t rc = read(ckpt_active[0], &byte, 1);
  if (rc < 1) {
    if (rc < 0 && errno == EAGAIN) return;
    fprintf(stderr, "Read from checkpoint pipe failed, rc=%d, errno=%d\n", static_cast<int>(rc), errno);
    fflush(stderr);
    return;
  }
  if (ckpt_dones_recd) {
    say_line("JOBRUN rec'd ckpt_sig, ckpt_dones were already rec'd...\n");
    ckpt_dones_recd = 0;
    pm_revive_handler();
  } else {
    say_line("JOBRUN rec'd ckpt_sig, ckpt_dones were not rec'd yet...\n");
    ckx_sig_recd = 1;
  }
}

void pm_revive_all_done(void) {
  if (ckx_sig_recd) {
    say_line("JOBRUN rec'd all ckpt_dones and ckx_sig_recd was set...\n");
    pm_revive_handler();
    ckx_sig_recd = 0;
  } else {
    ckpt_dones_recd = 1;
    say_line("JOBRUN rec'd all ckpt_dones, but no ckx_sig_recd yet...\n");
  }
}

void pm_revive_handler(void) {
  _sayMessage_noX(MSG_INFO, jobrun_cat, 774);
  if (!mp_batch && getenv("MP_I_STDIN_PIPE") != nullptr) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 190);
    refuse();
    return;
  }
  if (!mp_batch && getenv("MP_I_STDOUT_PIPE") != nullptr) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 191);
    refuse();
    return;
  }
  if (!copy_restart_files()) {
    refuse();
    return;
  }
  _sayDebug_noX(4, "Invoking ckx_ready_for_checkpoint...");
  ckx_funcs->ckx_ready_for_checkpoint(CKX_READY, pm_revive_rst_hdlr, 0);
  _sayDebug_noX(4, "Returned from ckx_ready_for_checkpoint...");
  if (!user_space_windows()) return;
  if (rst_hdlr_invoked)
    rst_hdlr_invoked = 0;
  else
    clear_info_table();
}

int pm_revive_rst_hdlr(char **hosts) {
  rst_hdlr_invoked = 1;
  restart_sleep();
  _sayDebug_noX(2, "pm_revive_rst_handler invoked");
  restarted = 1;
  if (restart_env("DOCKHBATCH") != nullptr && !mp_batch) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 109);
    restart_failed();
  }
  if (mp_batch) {
    int err = copy_file((std::string(ckptdir) + "/.jobrun.rstdat").c_str(), jobrun_datfile);
    if (err != 0) {
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 770);
      restart_failed();
    }
  }
  // The job id goes into file names: digits only.
  const char *id = restart_env("REVIVE_JOBID");
  if (!pm_revive_jobid_ok(id)) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 780, "REVIVE_JOBID");
    restart_failed();
  }
  _sayDebug_noX(2, "revive_jobid of restarted job is %s", id);
  bool marked = (interactive_dk || mp_batch) ? pm_revive_scheduler_marker(id) : pm_revive_hostlist_marker(id);
  if (!marked) restart_failed();
  adopt_hosts(hosts);
  pm_revive_attach_file(id);
  if (user_space_windows()) send_job_key(id);
  return 0;
}
