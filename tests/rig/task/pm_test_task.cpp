// pm_test_task: a task program for tests.  Its arguments are a list of
// commands run in order; each command takes a fixed number of arguments.
//
//   id               uid, gid and groups:  "uid=U gid=G groups=A,B"
//   pwd              the working directory: "cwd=DIR"
//   nice             the scheduling priority: "nice=N"
//   env              the whole environment
//   getenv NAME      "NAME=value", or "NAME unset"
//   limits           one line per resource limit: "limit NAME SOFT HARD"
//   fds              one line per open descriptor: "fd N TARGET"
//   report PATH      id, pwd, nice, env, limits, signal state, CPUs and fds
//                    into a new file PATH
//                    ("%t" in PATH stands for the task id, MP_CHILD)
//   to PATH          later output goes to a new file PATH (the same "%t")
//   print TEXT       TEXT and a newline
//   echo             copies standard input to standard output until its end
//   out N / err N    N bytes ("x") to standard output / standard error
//   exit CODE        exits with CODE
//   kill SIG         kills itself with signal SIG
//   close            closes descriptors 0 to 2 and the control pipes
//   sleep MS         lingers MS milliseconds
//   send TYPE DEST PAYLOAD   a frame on MP_PIPE_OUT (source: MP_CHILD)
//   empty TYPE DEST  a frame without payload on MP_PIPE_OUT
//   pid TEXT         reports TEXT as the pid its library runs under ("%p"
//                    in TEXT stands for its own pid)
//   recv             reads a frame from MP_PIPE_IN and prints it:
//                    "frame TYPE SRCE DEST LEN PAYLOAD"
//   barrier / flush  the launcher's synchronisation / flush barrier
//   connect / exitbar / finalize   the connect, exit and finalize barriers
//   query K          the launcher's mode of stream K: "mode K M"
//   stopall V        asks the launcher to end every task with code V
//   outmode MODE     standard output "ordered", "unordered" or task MODE only
//   ignore SIG       ignores signal SIG from now on
// The network information requests (each answer is printed on one line):
//   udp INST TEXT    publishes TEXT as its UDP address of instance INST
//   udpget INST T    "udp INST T: ANSWER" (T -1: all tasks)
//   qvput H DATA / qvreinit H DATA   reports / renews DATA for handle H
//   qvget H T        "qv H T: HEADER T1=DATA1 T2=DATA2 ..." ("qv H T: none"
//                    for an answer without payload); with MP_SYNC_QP=yes
//                    the daemon is asked, else the launcher
//   table L F        the global table of layer L (mpi, qmsg) in form F
//                    (text, bin): "table L F TYPE: TEXT" (bin: hex digits)
//   host             "host NAME"
//   resend TYPE TEXT asks the daemon to send TEXT back as a frame of TYPE
//   version V / restartdone   the library version / the restart handler's end
//   wait TYPE MS     the next frame of TYPE (-1: any) within MS milliseconds:
//                    "got TYPE LEN PAYLOAD", or "no frame"
//   ckpt STATUS      takes part in one checkpoint: announces its checkpoint
//                    thread ("ckpt ready"), waits for the go-ahead ("ckpt
//                    go"), reports its handlers with STATUS ("0": done) and
//                    waits for the end: "ckpt req", or after a restart
//                    "ckpt netinfo LEN TEXT"
//   ckptbare STATUS  as ckpt, with STATUS sent without its NUL
//   ckptdeaf         announces its checkpoint thread ("ckpt ready") and
//                    stops reading the daemon's checkpoint messages
// Without a further command the program exits with 0.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "pm_common.h"
#include "pm_tasklib.h"
#include "pm_tasklib_netinfo.h"
#include "pm_tasklib_ckpt.h"

extern char **environ;

namespace {

FILE *out = stdout;

int env_fd(const char *name) {
  const char *v = getenv(name);
  return v != nullptr ? atoi(v) : -1;
}

void cmd_id() {
  gid_t groups[NGROUPS_MAX];
  int n = getgroups(NGROUPS_MAX, groups);
  fprintf(out, "uid=%d gid=%d groups=", static_cast<int>(getuid()), static_cast<int>(getgid()));
  for (int i = 0; i < n; i++) {
    struct group *g = getgrgid(groups[i]);
    fprintf(out, "%s%s", i ? "," : "", g != nullptr ? g->gr_name : std::to_string(groups[i]).c_str());
  }
  fprintf(out, "\n");
}

void cmd_pwd() {
  char dir[4096];
  fprintf(out, "cwd=%s\n", getcwd(dir, sizeof dir) != nullptr ? dir : "?");
}

void cmd_nice() {
  errno = 0;
  fprintf(out, "nice=%d\n", getpriority(PRIO_PROCESS, 0));
}

void cmd_env(const char *name) {
  if (name != nullptr) {
    const char *v = getenv(name);
    if (v != nullptr)
      fprintf(out, "%s=%s\n", name, v);
    else
      fprintf(out, "%s unset\n", name);
    return;
  }
  for (char **e = environ; *e != nullptr; e++) fprintf(out, "%s\n", *e);
}

void cmd_limits() {
  static const struct {
    int res;
    const char *name;
  } t[] = {{RLIMIT_CPU, "cpu"},     {RLIMIT_FSIZE, "fsize"}, {RLIMIT_DATA, "data"},     {RLIMIT_STACK, "stack"},
           {RLIMIT_CORE, "core"},   {RLIMIT_RSS, "rss"},     {RLIMIT_AS, "as"},         {RLIMIT_LOCKS, "locks"},
           {RLIMIT_MEMLOCK, "memlock"}, {RLIMIT_NOFILE, "nofile"}, {RLIMIT_NPROC, "nproc"}};
  for (const auto &e : t) {
    struct rlimit rl;
    if (getrlimit(e.res, &rl) != 0) continue;
    auto show = [](rlim_t v) { return v == RLIM_INFINITY ? std::string("unlimited") : std::to_string(v); };
    fprintf(out, "limit %s %s %s\n", e.name, show(rl.rlim_cur).c_str(), show(rl.rlim_max).c_str());
  }
}

void cmd_fds() {
  fflush(out);
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return;
  int own = dirfd(d);
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] == '.' || atoi(e->d_name) == own) continue;
    char path[300], target[4096];
    snprintf(path, sizeof path, "/proc/self/fd/%s", e->d_name);
    ssize_t n = readlink(path, target, sizeof target - 1);
    target[n > 0 ? n : 0] = '\0';
    fprintf(out, "fd %s %s\n", e->d_name, target);
  }
  closedir(d);
}

// The signal state (blocked, ignored, caught) and the CPUs the process may
// run on, as the kernel shows them.
void cmd_signals() {
  FILE *st = fopen("/proc/self/status", "r");
  if (st == nullptr) return;
  char line[4096];
  while (fgets(line, sizeof line, st) != nullptr)
    if (strncmp(line, "SigBlk:", 7) == 0 || strncmp(line, "SigIgn:", 7) == 0 || strncmp(line, "SigCgt:", 7) == 0 ||
        strncmp(line, "Cpus_allowed_list:", 18) == 0)
      fputs(line, out);
  fclose(st);
}

// A new file at path, where "%t" stands for the task id (MP_CHILD).
FILE *new_file(const char *pattern) {
  std::string path(pattern);
  const char *id = getenv("MP_CHILD");
  for (size_t at; (at = path.find("%t")) != std::string::npos;) path.replace(at, 2, id != nullptr ? id : "");
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (f == nullptr) {
    fprintf(stderr, "pm_test_task: cannot create %s: %s\n", path.c_str(), strerror(errno));
    exit(2);
  }
  return f;
}

void cmd_report(const char *path) {
  FILE *saved = out;
  out = new_file(path);
  cmd_id();
  cmd_pwd();
  cmd_nice();
  cmd_env(nullptr);
  cmd_limits();
  cmd_signals();
  cmd_fds();
  fclose(out);
  out = saved;
}

void cmd_echo() {
  char buf[4096];
  ssize_t n;
  fflush(out);
  while ((n = read(0, buf, sizeof buf)) > 0) fwrite(buf, 1, static_cast<size_t>(n), out);
  fflush(out);
}

void cmd_bytes(FILE *f, const char *count) {
  long n = atol(count);
  for (long i = 0; i < n; i++) fputc('x', f);
  fflush(f);
}

void cmd_close() {
  fflush(out);
  int fds[] = {0, 1, 2, env_fd("MP_PIPE_IN"), env_fd("MP_PIPE_OUT")};
  for (int fd : fds)
    if (fd >= 0) close(fd);
}

void cmd_send(const char *type, const char *dest, const char *payload) {
  int rc = pm_SSM_write(env_fd("MP_PIPE_OUT"), payload, static_cast<int>(strlen(payload)) + 1, atoi(type),
                        env_fd("MP_CHILD"), atoi(dest));
  if (rc != 0) fprintf(stderr, "pm_test_task: send failed: %d\n", rc);
}

void cmd_report_pid(const char *text) {
  std::string t = text, own = std::to_string(getpid());
  for (size_t at; (at = t.find("%p")) != std::string::npos;) t.replace(at, 2, own);
  if (pm_tl_report_pid(t.c_str()) != 0) fprintf(stderr, "pm_test_task: pid report failed\n");
}

void cmd_recv() {
  char *data = nullptr;
  int len = 0, type = 0, srce = 0, dest = 0;
  int rc = pm_SSM_read(env_fd("MP_PIPE_IN"), &data, &len, &type, &srce, &dest);
  if (rc != 0) {
    fprintf(out, "frame error %d\n", rc);
  } else {
    fprintf(out, "frame %d %d %d %d ", type, srce, dest, len);
    for (int i = 0; i < len; i++) fputc(data[i] != '\0' ? data[i] : '.', out);
    fputc('\n', out);
  }
  free(data);
  fflush(out);
}

// Payload bytes as text: NUL as ".", other control bytes as "\xHH".
std::string shown(const std::string &p) {
  std::string out;
  for (unsigned char c : p) {
    char b[8];
    if (c == '\0') out += '.';
    else if (c < 32 || c > 126) { snprintf(b, sizeof b, "\\x%02x", c); out += b; }
    else out += static_cast<char>(c);
  }
  return out;
}

void must(int rc) {
  if (rc != 0) {
    fprintf(stderr, "pm_test_task: request failed\n");
    exit(3);
  }
}

void cmd_qvget(const char *h, const char *task) {
  std::string a;
  must(pm_tl_handle_query(atoi(h), atoi(task), &a));
  fprintf(out, "qv %s %s: ", h, task);
  size_t semi = a.find(';');
  semi = semi == std::string::npos ? semi : a.find(';', semi + 1);
  if (a.empty() || semi == std::string::npos) {
    fprintf(out, "%s\n", a.empty() ? "none" : shown(a).c_str());
    return;
  }
  fprintf(out, "%s", a.substr(0, semi + 1).c_str());
  for (size_t at = semi + 1; at + 4 <= a.size();) {
    int16_t t, n;
    memcpy(&t, a.data() + at, 2);
    memcpy(&n, a.data() + at + 2, 2);
    at += 4;
    size_t take = n > 0 ? std::min(static_cast<size_t>(n), a.size() - at) : 0;
    fprintf(out, " %d=%s", t, shown(a.substr(at, take)).c_str());
    at += take;
  }
  fprintf(out, "\n");
}

void cmd_table(const char *layer, const char *form) {
  std::string a;
  int type = 0;
  bool bin = strcmp(form, "bin") == 0;
  must(pm_tl_global_table(strcmp(layer, "qmsg") == 0 ? 1 : 0, bin, &a, &type));
  fprintf(out, "table %s %s %d: ", layer, form, type);
  if (bin) {
    for (unsigned char c : a) fprintf(out, "%02x", c);
  } else {
    fprintf(out, "%s", shown(a).c_str());
  }
  fprintf(out, "\n");
}

void cmd_wait(const char *type, const char *ms) {
  int t = 0;
  std::string p;
  int rc = pm_tl_wait_frame(atoi(type), atoi(ms), &t, &p);
  if (rc == 0)
    fprintf(out, "got %d %d %s\n", t, static_cast<int>(p.size()), shown(p).c_str());
  else
    fprintf(out, "no frame\n");
  fflush(out);
}

void say(const std::string &line) {
  fprintf(out, "%s\n", line.c_str());
  fflush(out);
}

void cmd_ckpt(const char *status, bool with_nul = true) {
  if (pm_tl_ckpt_ready() != 0) exit(3);
  say("ckpt ready");
  if (pm_tl_ckpt_wait_go() != 0) exit(3);
  say("ckpt go");
  if (pm_tl_ckpt_handlers_done(status, with_nul) != 0) exit(3);
  std::string netinfo;
  int type = pm_tl_ckpt_wait_end(&netinfo);
  if (type == SSM_CKPT_REQ)
    say("ckpt req");
  else if (type == SSM_RESTART_NETINFO)
    say("ckpt netinfo " + std::to_string(netinfo.size()) + " " + netinfo.c_str());
  else
    exit(3);
}

struct command {
  const char *name;
  int nargs;
  void (*run)(char **args);
};

const command commands[] = {
    {"id", 0, [](char **) { cmd_id(); }},
    {"pwd", 0, [](char **) { cmd_pwd(); }},
    {"nice", 0, [](char **) { cmd_nice(); }},
    {"env", 0, [](char **) { cmd_env(nullptr); }},
    {"getenv", 1, [](char **a) { cmd_env(a[0]); }},
    {"limits", 0, [](char **) { cmd_limits(); }},
    {"fds", 0, [](char **) { cmd_fds(); }},
    {"report", 1, [](char **a) { cmd_report(a[0]); }},
    {"to", 1, [](char **a) { out = new_file(a[0]); }},
    {"print", 1, [](char **a) { fprintf(out, "%s\n", a[0]); }},
    {"echo", 0, [](char **) { cmd_echo(); }},
    {"out", 1, [](char **a) { cmd_bytes(stdout, a[0]); }},
    {"err", 1, [](char **a) { cmd_bytes(stderr, a[0]); }},
    {"exit", 1, [](char **a) { fflush(out); exit(atoi(a[0])); }},
    {"kill", 1, [](char **a) { fflush(out); kill(getpid(), atoi(a[0])); }},
    {"close", 0, [](char **) { cmd_close(); }},
    {"sleep", 1, [](char **a) { fflush(out); usleep(static_cast<useconds_t>(atol(a[0])) * 1000); }},
    {"send", 3, [](char **a) { cmd_send(a[0], a[1], a[2]); }},
    {"empty", 2, [](char **a) {
       pm_SSM_write(env_fd("MP_PIPE_OUT"), nullptr, 0, atoi(a[0]), env_fd("MP_CHILD"), atoi(a[1]));
     }},
    {"recv", 0, [](char **) { cmd_recv(); }},
    {"pid", 1, [](char **a) { cmd_report_pid(a[0]); }},
    {"ckpt", 1, [](char **a) { cmd_ckpt(a[0]); }},
    {"ckptbare", 1, [](char **a) { cmd_ckpt(a[0], false); }},
    {"ckptdeaf", 0, [](char **) {
       if (pm_tl_ckpt_ready() != 0 || pm_tl_ckpt_close_in() != 0) exit(3);
       say("ckpt ready");
     }},
    // Requests to the launcher through the task library.
    {"barrier", 0, [](char **) { fflush(out); if (pm_tl_sync() != 0) exit(3); }},
    {"flush", 0, [](char **) { fflush(out); if (pm_tl_flush() != 0) exit(3); }},
    {"stopall", 1, [](char **a) { pm_tl_stopall(atoi(a[0])); }},
    {"connect", 0, [](char **) { if (pm_tl_connect(0, nullptr) != 0) exit(3); }},
    {"exitbar", 0, [](char **) { fflush(out); if (pm_tl_exit_barrier() != 0) exit(3); }},
    {"finalize", 0, [](char **) { fflush(out); if (pm_tl_finalize() != 0) exit(3); }},
    {"query", 1, [](char **a) {
       int mode = 0;
       if (pm_tl_outmode_query(atoi(a[0]), &mode) != 0) exit(3);
       fprintf(out, "mode %s %d\n", a[0], mode);
     }},
    {"outmode", 1, [](char **a) {
       fflush(out);
       if (strcmp(a[0], "ordered") == 0) pm_tl_outmode_ordered();
       else if (strcmp(a[0], "unordered") == 0) pm_tl_outmode_unordered();
       else pm_tl_outmode_single(atoi(a[0]));
     }},
    {"ignore", 1, [](char **a) { signal(atoi(a[0]), SIG_IGN); }},
    {"udp", 2, [](char **a) { must(pm_tl_udp_publish(atoi(a[0]), a[1])); }},
    {"udpget", 2, [](char **a) {
       std::string ans;
       must(pm_tl_udp_query(atoi(a[0]), atoi(a[1]), &ans));
       fprintf(out, "udp %s %s: %s\n", a[0], a[1], shown(ans).c_str());
     }},
    {"qvput", 2, [](char **a) { must(pm_tl_handle_report(atoi(a[0]), a[1], false)); }},
    {"qvreinit", 2, [](char **a) { must(pm_tl_handle_report(atoi(a[0]), a[1], true)); }},
    {"qvget", 2, [](char **a) { cmd_qvget(a[0], a[1]); }},
    {"table", 2, [](char **a) { cmd_table(a[0], a[1]); }},
    {"host", 0, [](char **) {
       std::string h;
       must(pm_tl_host_name(&h));
       fprintf(out, "host %s\n", h.c_str());
     }},
    {"resend", 2, [](char **a) { must(pm_tl_resend(atoi(a[0]), a[1])); }},
    {"version", 1, [](char **a) { must(pm_tl_version(atoi(a[0]))); }},
    {"restartdone", 0, [](char **) { must(pm_tl_restart_done()); }},
    {"wait", 2, [](char **a) { cmd_wait(a[0], a[1]); }},
};

}  // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc;) {
    const char *name = argv[i];
    const command *c = nullptr;
    for (const command &k : commands)
      if (strcmp(k.name, name) == 0) c = &k;
    if (c == nullptr || i + c->nargs >= argc) {
      fprintf(stderr, "pm_test_task: bad command at %s\n", name);
      return 2;
    }
    c->run(argv + i + 1);
    i += 1 + c->nargs;
  }
  fflush(out);
  if (out != stdout) fclose(out);
  return 0;
}
