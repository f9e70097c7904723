// pm_spawner: a small super-server for tests.  It listens on one TCP
// address, and for every connection it accepts it forks, puts the connection
// on descriptors 0, 1 and 2 and executes the given program.  Each child's end
// is recorded as one line "PID exit CODE" or "PID signal NUMBER" in the
// status file.
//
//   pm_spawner [-a ADDRESS] -p PORT|SERVICE [-s STATUSFILE] [-r READYFILE]
//              [-t SECONDS] [-n CHILDREN] -- PROGRAM [ARG...]
//
//   -a  address to listen on (default 127.0.0.1; IPv6 texts allowed)
//   -p  port number or TCP service name from /etc/services (0: any free port)
//   -s  file the status lines are appended to
//   -r  file that receives the port number once the spawner listens
//   -t  end after this many seconds (default 600)
//   -n  end once this many children have ended (default: no limit)
//
// SIGTERM or SIGINT end it: the listening socket is closed, children still
// running get 5 seconds, then SIGTERM and 2 more seconds.
#include <arpa/inet.h>
#include <dirent.h>
#include <linux/close_range.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static int wake_pipe[2] = {-1, -1};
static volatile sig_atomic_t stop_requested = 0;
static int status_fd = -1;
static int err_fd = 2;  // the spawner's own standard error, kept for children
static int running = 0;
static int ended = 0;
static constexpr int MAX_CHILDREN = 4096;
static pid_t children[MAX_CHILDREN];  // running children, 0 for a free slot

static void remember_child(pid_t pid, bool add) {
  for (pid_t &slot : children) {
    if (add ? slot == 0 : slot == pid) {
      slot = add ? pid : 0;
      return;
    }
  }
}

static void on_signal(int sig) {
  int saved = errno;
  if (sig != SIGCHLD) stop_requested = 1;
  char c = 0;
  ssize_t w = write(wake_pipe[1], &c, 1);
  (void)w;
  errno = saved;
}

static void usage() {
  fprintf(stderr,
          "usage: pm_spawner [-a ADDRESS] -p PORT|SERVICE [-s STATUSFILE] [-r READYFILE]\n"
          "                  [-t SECONDS] [-n CHILDREN] -- PROGRAM [ARG...]\n");
  exit(2);
}

static double now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

static int parse_port(const char *text) {
  char *end = nullptr;
  long v = strtol(text, &end, 10);
  if (*text != '\0' && *end == '\0') return (v >= 0 && v <= 65535) ? static_cast<int>(v) : -1;
  struct servent *se = getservbyname(text, "tcp");
  return se ? ntohs(static_cast<uint16_t>(se->s_port)) : -1;
}

static int open_listener(const char *address, int port, int *bound_port) {
  struct sockaddr_storage ss;
  memset(&ss, 0, sizeof ss);
  socklen_t len;
  int family;
  if (strchr(address, ':') != nullptr) {
    auto *s6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
    if (inet_pton(AF_INET6, address, &s6->sin6_addr) != 1) return -1;
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(static_cast<uint16_t>(port));
    family = AF_INET6;
    len = sizeof *s6;
  } else {
    auto *s4 = reinterpret_cast<struct sockaddr_in *>(&ss);
    if (inet_pton(AF_INET, address, &s4->sin_addr) != 1) return -1;
    s4->sin_family = AF_INET;
    s4->sin_port = htons(static_cast<uint16_t>(port));
    family = AF_INET;
    len = sizeof *s4;
  }
  // Close-on-exec: the programs started must not inherit the listener.
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, reinterpret_cast<struct sockaddr *>(&ss), len) != 0 || listen(fd, 64) != 0) {
    close(fd);
    return -1;
  }
  socklen_t blen = sizeof ss;
  getsockname(fd, reinterpret_cast<struct sockaddr *>(&ss), &blen);
  *bound_port = ntohs(family == AF_INET6 ? reinterpret_cast<struct sockaddr_in6 *>(&ss)->sin6_port
                                         : reinterpret_cast<struct sockaddr_in *>(&ss)->sin_port);
  return fd;
}

static void write_ready_file(const char *path, int port) {
  char tmp[4096];
  snprintf(tmp, sizeof tmp, "%s.tmp.%d", path, static_cast<int>(getpid()));
  FILE *fp = fopen(tmp, "w");
  if (fp == nullptr) {
    perror("pm_spawner: ready file");
    exit(1);
  }
  fprintf(fp, "%d\n", port);
  fclose(fp);
  if (rename(tmp, path) != 0) {
    perror("pm_spawner: ready file");
    exit(1);
  }
}

static void record_status(pid_t pid, int status) {
  char line[64];
  int n;
  if (WIFSIGNALED(status))
    n = snprintf(line, sizeof line, "%d signal %d\n", static_cast<int>(pid), WTERMSIG(status));
  else
    n = snprintf(line, sizeof line, "%d exit %d\n", static_cast<int>(pid), WEXITSTATUS(status));
  if (status_fd >= 0 && write(status_fd, line, static_cast<size_t>(n)) != n)
    perror("pm_spawner: status file");
}

static void reap_children() {
  int status;
  pid_t pid;
  while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
    record_status(pid, status);
    remember_child(pid, false);
    running--;
    ended++;
  }
}

// The program gets only the connection, as from a super-server: every other
// descriptor the spawner inherited is closed when the program starts.
static void close_inherited() {
  if (close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return;
  while (struct dirent *e = readdir(d)) {
    int fd = atoi(e->d_name);
    if (fd > 2 && fd != dirfd(d)) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  closedir(d);
}

static void start_child(int conn, char **program) {
  pid_t pid = fork();
  if (pid < 0) {
    perror("pm_spawner: fork");
    close(conn);
    return;
  }
  if (pid == 0) {
    signal(SIGCHLD, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int fd = 0; fd <= 2; fd++)
      if (dup2(conn, fd) < 0) _exit(127);
    if (conn > 2) close(conn);
    close_inherited();
    execv(program[0], program);
    dprintf(err_fd, "pm_spawner: cannot execute %s: %s\n", program[0], strerror(errno));
    _exit(127);
  }
  close(conn);
  remember_child(pid, true);
  running++;
  fprintf(stderr, "pm_spawner: started %d\n", static_cast<int>(pid));
}

static void drain_wake_pipe() {
  char buf[64];
  while (read(wake_pipe[0], buf, sizeof buf) > 0) {
  }
}

static void wait_for_children(double seconds) {
  double until = now() + seconds;
  while (running > 0 && now() < until) {
    struct pollfd p = {wake_pipe[0], POLLIN, 0};
    poll(&p, 1, 100);
    drain_wake_pipe();
    reap_children();
  }
}

int main(int argc, char **argv) {
  const char *address = "127.0.0.1", *port_text = nullptr, *status_path = nullptr, *ready_path = nullptr;
  double lifetime = 600;
  long max_children = -1;
  int opt;
  while ((opt = getopt(argc, argv, "+a:p:s:r:t:n:")) != -1) {
    switch (opt) {
      case 'a': address = optarg; break;
      case 'p': port_text = optarg; break;
      case 's': status_path = optarg; break;
      case 'r': ready_path = optarg; break;
      case 't': lifetime = atof(optarg); break;
      case 'n': max_children = atol(optarg); break;
      default: usage();
    }
  }
  if (port_text == nullptr || optind >= argc) usage();
  char **program = argv + optind;

  int port = parse_port(port_text);
  if (port < 0) {
    fprintf(stderr, "pm_spawner: unknown port or service %s\n", port_text);
    return 1;
  }
  if (status_path != nullptr) {
    status_fd = open(status_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (status_fd < 0) {
      perror("pm_spawner: status file");
      return 1;
    }
  }
  err_fd = fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (err_fd < 0) err_fd = 2;
  if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    perror("pm_spawner: pipe");
    return 1;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGCHLD, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  int bound = 0;
  int lfd = open_listener(address, port, &bound);
  if (lfd < 0) {
    fprintf(stderr, "pm_spawner: cannot listen on %s port %d: %s\n", address, port, strerror(errno));
    return 1;
  }
  if (ready_path != nullptr) write_ready_file(ready_path, bound);

  double deadline = now() + lifetime;
  while (!stop_requested && (max_children < 0 || ended < max_children)) {
    double left = deadline - now();
    if (left <= 0) break;
    struct pollfd p[2] = {{lfd, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
    int timeout = left > 1000 ? 1000000 : static_cast<int>(left * 1000) + 1;
    int n = poll(p, 2, timeout);
    if (n < 0 && errno != EINTR) {
      perror("pm_spawner: poll");
      break;
    }
    if (p[1].revents & POLLIN) drain_wake_pipe();
    reap_children();
    if (n > 0 && (p[0].revents & POLLIN) && !stop_requested) {
      int conn = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0) start_child(conn, program);
    }
  }
  close(lfd);
  wait_for_children(5);
  // Children that outlive the grace period are asked to end.
  for (pid_t pid : children)
    if (pid > 0) kill(pid, SIGTERM);
  wait_for_children(2);
  return 0;
}
