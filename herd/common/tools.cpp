/*
 * Splits lines, formats numbers and the time, and asks the system about programs, processes and
 * hosts. Programs and processes are looked up through Command, which runs `which` or `ps` with its
 * output on a pipe; the caller reads the pipe, then the destructor closes it and collects the
 * process. for_each_child turns the ps listing into calls of a visitor, shared by the listing and
 * the signalling of children.
 */
#include "tools.h"

#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "assertion.h"
#include "syscall_check.h"
#include "message.h"

extern char** environ;

Split::Split(const std::string& line, const char* delimiters, bool all) {
  // strchr also finds the terminating NUL of the delimiters, so a NUL in the line has to be ruled
  // out first.
  auto is_delimiter = [delimiters](char c) { return c != '\0' && std::strchr(delimiters, c); };
  size_t pos = 0;
  const size_t n = line.size();
  while (pos < n) {
    while (pos < n && is_delimiter(line[pos])) pos++;
    if (pos >= n) break;
    size_t end = pos;
    // With `all` false and " " as delimiter, "run a b" gives "run" and then "a b". A piece trimmed
    // to nothing is not stored, so the next one still counts as the first.
    if (!all && !empty())
      end = n;
    else
      while (end < n && !is_delimiter(line[end])) end++;
    size_t first = pos, last = end;
    while (first < last && c_isspace(line[first])) first++;
    while (last > first && c_isspace(line[last - 1])) last--;
    if (last > first) push_back(line.substr(first, last - first));
    pos = end;
  }
}

std::string itoa(int value) {
  char text[16];
  std::snprintf(text, sizeof text, "%d", value);
  return text;
}

double microseconds() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return double(now.tv_sec) * 1000000.0 + double(now.tv_usec);
}

char* make_copy(const char* str) {
  size_t n = std::strlen(str) + 1;
  char* copy = new char[n];
  std::memcpy(copy, str, n);
  return copy;
}

void set_nonblocking(int fd) {
  // The present flags are read first so that setting O_NONBLOCK keeps the others.
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1) syscall_failed(-1, "fcntl", {fd, F_GETFL}, "!= -1");
  if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1)
    syscall_failed(-1, "fcntl", {fd, F_SETFL, flags | O_NONBLOCK}, "!= -1");
}

namespace {

// A helper command started directly (no shell) with its standard output on
// a pipe.  The destructor closes the pipe and waits for the command, so it
// never stays behind as a zombie.
class Command {
 public:
  Command(const std::vector<std::string>& words, const std::string& shown) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == -1) failed(shown);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both pipe ends are close-on-exec; the duplicate on descriptor 1 is not, so the command keeps
    // just its standard output.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char*> argv;
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must go, or reading would never meet the end of the output.
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      // posix_spawnp returns its error code, so it is moved to errno for the report.
      errno = rc;
      failed(shown);
    }
    output = fdopen(fds[0], "r");
    if (!output) {
      int saved = errno;
      close(fds[0]);
      // The destructor does not run for a constructor that fails, so the pipe and the started
      // command are cleaned up here.
      reap();
      errno = saved;
      failed(shown);
    }
  }
  ~Command() {
    // Closed before the wait: a command blocked on a full pipe then fails its write instead of
    // keeping the wait from ending.
    if (output) std::fclose(output);
    reap();
  }
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;
  FILE* output = nullptr;
  pid_t Pid() const { return pid; }

 private:
  [[noreturn]] static void failed(const std::string& shown) {
    syscall_failed(0, "popen", {shown, "r"}, "!= NULL");
  }
  void reap() {
    if (pid <= 0) return;
    while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
    }
    // Forgetting the id keeps a second call from waiting for a process already collected.
    pid = -1;
  }
  pid_t pid = -1;
};

// A decimal number of the text at `p`, after blanks; false when there is
// none or it does not fit an int.
bool read_number(const char*& p, long& value) {
  while (*p == ' ' || *p == '\t') p++;
  if (!c_isdigit(*p)) return false;
  // strtol sets errno on overflow but never clears it, so an old ERANGE would look like a new one.
  errno = 0;
  char* end;
  value = std::strtol(p, &end, 10);
  if (errno == ERANGE || value > INT_MAX) return false;
  p = end;
  return true;
}

// Calls `visit` with the id of every direct child of `rootPid`, as listed
// by "ps -eo pid,ppid".  Lines without two numbers (the heading), ids that
// name no single process, and the listing command itself are passed over.
template <typename Visit>
void for_each_child(pid_t rootPid, Visit visit) {
  Command ps({"ps", "-eo", "pid,ppid"}, "ps -eo pid,ppid");
  char line[80];
  while (std::fgets(line, sizeof line, ps.output)) {
    const char* p = line;
    long pid, ppid;
    if (!read_number(p, pid) || !read_number(p, ppid)) continue;
    if (ppid == rootPid && pid > 0 && pid != ps.Pid()) visit(pid_t(pid));
  }
}

}  // namespace

char* get_path_name(const char* program) {
  static char path[4096];
  std::string found;
  {
    Command which({"which", program}, std::string("which ") + program);
    int c;
    while ((c = std::fgetc(which.output)) != EOF && c_isspace((unsigned char)c)) {
    }
    while (c != EOF && !c_isspace((unsigned char)c)) {
      // Characters beyond the 4095 that fit with the NUL are dropped, but reading goes on.
      if (found.size() < sizeof path - 1) found += char(c);
      c = std::fgetc(which.output);
    }
    while (c != EOF) c = std::fgetc(which.output);  // the command writes to its end
  }
  if (found.empty()) Error(190, program);
  const char* pwd = std::getenv("PWD");
  if (found.compare(0, 2, "./") == 0 && pwd) {
    // The dot is replaced by PWD: "./tool" under "/srv/app" becomes "/srv/app/tool", 8 + 6 - 1 =
    // 13 characters.
    if (std::strlen(pwd) + found.size() - 1 > sizeof path - 1) Error(190, program);
    found = pwd + found.substr(1);
  }
  std::memcpy(path, found.c_str(), found.size() + 1);
  return path;
}

int find_child(pid_t rootPid, std::string& child) {
  int count = 0;
  for_each_child(rootPid, [&](pid_t pid) {
    child += itoa(pid);
    child += ' ';
    count++;
  });
  return count;
}

int signal_child(pid_t rootPid, int sig) {
  int count = 0;
  for_each_child(rootPid, [&](pid_t pid) {
    info(3, 831, int(pid), sig);
    int rc = kill(pid, sig);
    if (rc == 0) {
      count++;
    } else if (errno != ESRCH) {
      // A failure other than ESRCH, such as EPERM, ends the walk, and children listed later get no
      // signal.
      syscall_failed(rc, "kill", {int(pid), sig}, "==0");
    }
  });
  return count;
}

std::string get_hostname(const char* name) {
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_flags = AI_CANONNAME;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* result = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &result) != 0) Error("Error occur when call getaddrinfo");
  // The name is copied into a string before the list that owns it is freed; without a canonical
  // name the given one is returned.
  std::string canonical = result->ai_canonname ? result->ai_canonname : name;
  freeaddrinfo(result);
  return canonical;
}
