// Starting a job under the checkpoint/restart product, from inside the
// start-block writer: the task map file, then for a host-list job the
// product's command (which comes back to jobrun through the glue program
// and the environment script) or, once under the product, the virtual
// addresses it assigned; for an interactive scheduler job the product's
// execute call, with a child that re-executes jobrun inside the product.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pm_alloc.h"
#include "pm_common.h"
#include "pm_common_options.h"
#include "pm_jobrun.h"
#include "pm_manager_revive.h"
#include "pm_paths.h"
#include "pm_tables.h"

char *ckptdir = nullptr;
int revive_pipe[2] = {-1, -1};
char *revive_home_vaddr = nullptr;
char *revive_netmask = nullptr;
char *revive_physnet = nullptr;
void (*pm_revive_dk_close)(void) = nullptr;

char *pm_ckptdir_for(const char *dir, const char *cwd) {
  std::string d;
  if (dir == nullptr)
    d = cwd;
  else if (dir[0] == '/')
    d = dir;
  else
    d = std::string(cwd) + "/" + dir;
  if (d.size() > PM_CKPTDIR_MAX) d.resize(PM_CKPTDIR_MAX);
  return PM_STRDUP(d.c_str());
}

int pm_create_ckptdir(void) {
  char *cwd = getcwd(nullptr, 0);
  free(ckptdir);
  ckptdir = pm_ckptdir_for(getenv("MP_CKPTDIR"), cwd != nullptr ? cwd : "/");
  free(cwd);
  return 0;
}

int32_t pm_revive_jobid_at(long pid, time_t now) {
  uint32_t high = static_cast<uint32_t>(pid % 32768) << 16;
  uint32_t low = (static_cast<uint32_t>(static_cast<uint64_t>(now)) >> 8) & 0xFFFF;
  return static_cast<int32_t>(high | low);  // the high half is below 32768: positive
}

int32_t pm_create_revive_jobid(long pid) { return pm_revive_jobid_at(pid, time(nullptr)); }

bool pm_revive_jobid_ok(const char *text) {
  if (text == nullptr) return false;
  size_t n = strlen(text);
  if (n == 0 || n > PM_REVIVE_JOBID_MAX) return false;
  for (size_t i = 0; i < n; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

char *pm_revive_map_text(void) {
  std::string s;
  for (int e = 0; e < num_masters; ++e) {
    s += std::to_string(master_info[e].count);
    for (int k = 0; k < master_info[e].count; ++k) s += " " + std::to_string(master_info[e].tasks[k]);
    s += "\n";
  }
  return PM_STRDUP(s.c_str());
}

char *pm_revive_nodes_text(const char *local_host) {
  std::string s = std::string(local_host) + "\n";
  for (int e = 0; e < num_masters; ++e) s += std::string(nodes[master_info[e].taskid].name) + "\n";
  return PM_STRDUP(s.c_str());
}

const char *pm_revive_copy_name(const char *path) {
  const char *p = strstr(path, ".jobrun");
  return p != nullptr ? p : path;
}

namespace {

char *jobid_text(int32_t id) {
  char text[16];
  snprintf(text, sizeof text, "%d", static_cast<int>(id));
  return PM_STRDUP(text);
}

// Creates path anew (a stale file of this process's name is removed first;
// anything else at the name makes the exclusive creation fail) and writes
// text.  Returns 0, or -1 after message 768.
int write_fresh_file(const char *path, const char *text) {
  int err = 0;
  if (unlink(path) != 0 && errno != ENOENT) err = errno;
  int fd = err != 0 ? -1 : open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (err == 0 && fd < 0) err = errno;
  if (fd >= 0) {
    err = pm_write_all(fd, text, static_cast<int>(strlen(text)));
    if (close(fd) != 0 && err == 0) err = errno;
  }
  if (err != 0) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 768, path, err);
    return -1;
  }
  return 0;
}

int write_map_file() {
  if (const char *f = getenv("MP_CKPTFILE")) _sayMessage_noX(MSG_ATTENTION, jobrun_cat, 760, "MP_CKPTFILE", f);
  char *text = pm_revive_map_text();
  int rc = write_fresh_file(jobrun_mapfile, text);
  free(text);
  return rc;
}

std::string local_host_name() {
  char host[65] = "";
  gethostname(host, sizeof host - 1);
  host[64] = '\0';
  return host;
}

// ---- host-list job under the product: the virtual addresses ----------------------
void copy_addr(char (&to)[PM_ADDR_MAX], const char *addr) {
  size_t n = strnlen(addr, PM_ADDR_MAX - 1);
  memcpy(to, addr, n);
  to[n] = '\0';
}

void set_vaddr(int t, const char *addr) {
  pm_node &n = nodes[t];
  copy_addr(n.vaddr, addr);
  if (n.mpi_instances > 0 && n.mpi_adapters != nullptr) copy_addr(n.mpi_adapters[0].addr, addr);
  if (n.qmsg_instances > 0 && n.qmsg_adapters != nullptr) copy_addr(n.qmsg_adapters[0].addr, addr);
}

// Reads one line of at most PM_VNODE_LINE_MAX characters (the rest of a
// longer line is skipped); only its newline is cut.  false at end of file.
bool read_vnode_line(FILE *f, char *line, size_t size) {
  if (fgets(line, static_cast<int>(size), f) == nullptr) return false;
  size_t n = strlen(line);
  if (n > 0 && line[n - 1] == '\n') {
    line[n - 1] = '\0';
    return true;
  }
  for (int c; (c = fgetc(f)) != EOF && c != '\n';) {
  }
  return true;
}

int read_vnode_file() {
  const char *path = getenv("REVIVE_VNODEFILE");
  if (path == nullptr) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 780, "REVIVE_VNODEFILE");
    return -1;
  }
  FILE *f = fopen(path, "re");
  if (f == nullptr) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 768, path, errno);
    return -1;
  }
  char line[PM_VNODE_LINE_MAX + 2];
  read_vnode_line(f, line, sizeof line);  // the home node
  for (int e = 0; e < num_masters && read_vnode_line(f, line, sizeof line); ++e) {
    for (int k = 0; k < master_info[e].count; ++k) set_vaddr(master_info[e].tasks[k], line);
    _sayDebug_noX(2, "daemon entry %d has the virtual address %s", e, line);
  }
  fclose(f);
  return 0;
}

// ---- host-list job not yet under the product: its command ------------------------
int exec_product() {
  if (mp_physnet != nullptr)
    pm_putenv("REVIVE_PHYSNET", mp_physnet);
  else
    _sayMessage_noX(MSG_ATTENTION, jobrun_cat, 771);
  char nodefile[64];
  snprintf(nodefile, sizeof nodefile, "/tmp/.jobrun.%d.nodes", jobrun_pid);
  char *text = pm_revive_nodes_text(local_host_name().c_str());
  int rc = write_fresh_file(nodefile, text);
  free(text);
  if (rc != 0) return -1;
  revive_jobid = pm_create_revive_jobid(getpid());
  char *id = jobid_text(revive_jobid);
  _sayDebug_noX(2, "Execing REVIVE...");
  const char *argv[] = {"revive", "--execute", "--nodefile", nodefile, "--jobid", id, "--cooperate", "--",
                        PM_REVIVE_GLUE, nullptr};
  fflush(stdout);
  fflush(stderr);
  // The product's command starts with the signal mask jobrun began with.
  sigprocmask(SIG_UNBLOCK, &stopsigset, nullptr);
  execvp(argv[0], const_cast<char **>(argv));
  int err = errno;
  sigprocmask(SIG_BLOCK, &stopsigset, nullptr);
  free(id);
  _sayMessage_noX(MSG_ERROR, jobrun_cat, 769, err);
  return -1;
}

// ---- interactive scheduler job: the product's execute call ----------------------
int revive_initcb(void *, int n, void *, void *, char **addrs, int argc, char **argv) {
  std::string words;
  for (int i = 0; i < argc; ++i) words += std::string(argv[i] != nullptr ? argv[i] : "") + " ";
  _sayDebug_noX(2, "init callback: REVIVES string is: %s", words.c_str());
  for (int i = 0; i < n && addrs != nullptr; ++i) _sayDebug_noX(4, "vip[%d]: %s", i, addrs[i] ? addrs[i] : "");
  pm_write_all(revive_pipe[1], words.data(), static_cast<int>(words.size()));
  return 0;
}

int revive_execcb(void *) { return 0; }

// The child starts with the signal handling jobrun began with: its handlers
// back to the default action (ignored signals stay ignored), its mask
// without the stop signals, so that the parent's SIGTERM ends it.
void reset_child_signals() {
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0) continue;
    if ((old.sa_flags & SA_SIGINFO) == 0 && (old.sa_handler == SIG_IGN || old.sa_handler == SIG_DFL)) continue;
    signal(sig, SIG_DFL);
  }
  sigprocmask(SIG_UNBLOCK, &stopsigset, nullptr);
}

// Reads the product's command (at most PM_REVIVE_PIPE_READ bytes of it are
// kept) and the go byte that the parent writes once the execute call
// succeeded.  false at the end of the pipe without it: the start failed.
bool read_command(char (&text)[PM_REVIVE_PIPE_READ + 1]) {
  size_t len = 0;
  for (;;) {
    char buf[PM_REVIVE_PIPE_READ + 1];
    ssize_t n = read(revive_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    const char *go = static_cast<const char *>(memchr(buf, PM_REVIVE_GO, static_cast<size_t>(n)));
    size_t part = go != nullptr ? static_cast<size_t>(go - buf) : static_cast<size_t>(n);
    if (part > PM_REVIVE_PIPE_READ - len) part = PM_REVIVE_PIPE_READ - len;
    memcpy(text + len, buf, part);
    len += part;
    text[len] = '\0';
    if (go != nullptr) return true;
  }
}

// The child: takes the product's command from the pipe and, once the parent
// says the execute call succeeded, runs jobrun again inside it, through the
// environment script, with the argument vector kept at start-up (each
// argument stays one word).  Without that word it ends and runs nothing.
[[noreturn]] void reexecute_child() {
  reset_child_signals();
  close(revive_pipe[1]);
  char text[PM_REVIVE_PIPE_READ + 1];
  if (!read_command(text)) _exit(255);
  _sayDebug_noX(1, "REVIVE child: received \"%s\" from JOBRUN\n", text);
  pm_putenv("REVIVE_INSERT", text);
  std::vector<char *> av;
  for (char *save = nullptr, *w = strtok_r(text, " ", &save); w != nullptr; w = strtok_r(nullptr, " ", &save))
    av.push_back(w);
  av.push_back(jobrun_envfile);
  for (int i = 0; i < saved_argc && saved_argv_copy != nullptr; ++i) av.push_back(saved_argv_copy[i]);
  av.push_back(nullptr);
  int err = ENOENT;
  // A command without a word: nothing to run jobrun in.
  if (av[0] != jobrun_envfile) {
    execvp(av[0], av.data());
    err = errno;
  }
  _sayMessage_noX(MSG_ERROR, jobrun_cat, 769, err);
  kill(getppid(), SIGTERM);
  _exit(255);
}

std::vector<char *> entry_list(const char *first, bool vaddr) {
  std::vector<char *> v;
  v.push_back(const_cast<char *>(first));
  for (int e = 0; e < num_masters; ++e) {
    pm_node &n = nodes[master_info[e].taskid];
    v.push_back(vaddr ? n.vaddr : n.name);
  }
  return v;
}

int execute_under_product() {
  if (const char *p = getenv("MP_PHYSNET")) _sayMessage_noX(MSG_ATTENTION, jobrun_cat, 760, "MP_PHYSNET", p);
  char *id = jobid_text(revive_jobid);
  pm_putenv("REVIVE_JOBID", id);
  _sayDebug_noX(2, "pm_contact_setup: REVIVE_JOBID is %s", id);
  if (pipe2(revive_pipe, O_CLOEXEC) != 0) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 642, strerror(errno));
    free(id);
    return -1;
  }
  pm_putenv("CHECKPOINT", "no");
  fflush(stdout);
  fflush(stderr);
  pid_t child = fork();
  if (child == 0) reexecute_child();
  close(revive_pipe[0]);
  int rc = -1;
  void *lib = dlopen(PM_REVIVE_LIB, RTLD_NOW | RTLD_GLOBAL);
  void *sym = lib != nullptr ? dlsym(lib, "revive_execute") : nullptr;
  if (child < 0 || sym == nullptr) {
    const char *why = child < 0 ? strerror(errno) : dlerror();
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 551, why != nullptr ? why : "revive_execute");
  } else {
    std::string host = local_host_name();
    std::vector<char *> names = entry_list(host.c_str(), false);
    std::vector<char *> addrs = entry_list(revive_home_vaddr != nullptr ? revive_home_vaddr : "", true);
    revive_config_t config = {getenv("REVIVE_LOG_FILE"), getenv("REVIVE_DEBUG_DIR"),
                              getenv("REVIVE_DEBUG_DIR") != nullptr ? 1 : 0, 0, getenv("REVIVE_FD_RESTORESTDIO0")};
    revive_execute_fn execute = reinterpret_cast<revive_execute_fn>(sym);
    revive_error_t *err = execute(id, revive_physnet != nullptr ? revive_physnet : "", 0, 0, num_masters + 1,
                                  names.data(), revive_netmask != nullptr ? revive_netmask : "", addrs.data(),
                                  &config, revive_initcb, nullptr, revive_execcb, nullptr, 0, 0);
    if (pm_revive_dk_close != nullptr) pm_revive_dk_close();
    if (err != nullptr) {
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 777, "execute", static_cast<int>(err->code));
    } else {
      // The product runs the job from here on: the child may start it.
      // This process ends as the product expects.
      pm_write_all(revive_pipe[1], &PM_REVIVE_GO, 1);
      free(id);
      exit(255);
    }
  }
  // The child never saw the go byte: it ends, and runs nothing.
  if (child > 0) kill(child, SIGTERM);
  close(revive_pipe[1]);
  if (child > 0)
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  free(id);
  return rc;
}

}  // namespace

int pm_revive_start(void) {
  if (!ckpt_ev_set) return 0;
  if (!rum && write_map_file() != 0) return -1;
  if (interactive_dk) return rum ? 0 : execute_under_product();
  if (mp_batch) return 0;
  return rum ? read_vnode_file() : exec_product();
}
