// Command line distribution: at the start of every job step the program and
// its arguments go to the daemons, one line for all tasks, or one line per
// task ("TASKID n ...") for a multiple-program job.  The program comes from
// jobrun's own command line or is read from the command file or standard
// input.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "pm_command.h"
#include "pm_common.h"
#include "pm_common_options.h"
#include "pm_contact.h"
#include "pm_jobrun.h"

char trace_name[PM_TRACE_NAME_SIZE];

namespace {

constexpr int INPUT_UNSET = -1, INPUT_STDIN = 0, INPUT_FILE = 1;
// Every read takes at most this many characters of a line.
constexpr int READ_PIECE = 1023;

int input_mode = INPUT_UNSET;
int input_fd = -1;  // the command file, or 0
int first_time = 1;

bool reading_terminal() { return input_mode == INPUT_STDIN && isatty(0); }

void set_trace_name(const std::string &word) { snprintf(trace_name, sizeof trace_name, "%s", word.c_str()); }

// Opens the command input on the first call that needs one.
bool open_input(const char *cmdfile) {
  if (input_mode != INPUT_UNSET) return true;
  if (cmdfile != nullptr) {
    input_fd = open(cmdfile, O_RDONLY | O_CLOEXEC);
    if (input_fd < 0) {
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 543, cmdfile);
      return false;
    }
    input_mode = INPUT_FILE;
    return true;
  }
  input_fd = 0;
  input_mode = INPUT_STDIN;
  if (!isatty(0) && mp_stdinmode != PM_STDIN_NONE) _sayMessage_noX(MSG_ATTENTION, jobrun_cat, 149);
  return true;
}

// Waits until the input can be read, doing the work of every signal that
// arrives meanwhile.  false when the wait must give up (pm_terminate).
bool wait_readable() {
  for (;;) {
    if (pm_terminate) return false;
    struct pollfd p[2] = {{input_fd, POLLIN, 0}, {pm_signal_fd(), POLLIN, 0}};
    int r = poll(p, p[1].fd >= 0 ? 2 : 1, -1);
    if ((r < 0 && errno == EINTR) || (r > 0 && p[1].revents != 0)) pm_handle_signals();
    if (pm_terminate) return false;
    if (r > 0 && p[0].revents != 0) return true;
    if (r < 0 && errno != EINTR) return true;  // the read reports it
  }
}

// Reads one line (or a piece of at most size - 1 characters) into buf, one
// byte at a time so that nothing after the line is taken from an input that
// the tasks read later.  Returns 1 for a line, 0 at end of input, -1 when
// an interrupt or termination arrived.
int read_piece(char *buf, int size) {
  int n = 0;
  while (n < size - 1) {
    if (!wait_readable()) return -1;
    char c;
    ssize_t r = read(input_fd, &c, 1);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) break;
    buf[n++] = c;
    if (c == '\n') break;
  }
  buf[n] = '\0';
  if (pm_terminate) return -1;
  return n > 0 ? 1 : 0;
}

}  // namespace

bool pm_command_split(const char *line, std::string *word, std::string *rest) {
  const char *sep = " \t\n";
  const char *s = line + strspn(line, sep);
  if (*s == '\0') return false;
  size_t n = strcspn(s, sep);
  word->assign(s, n);
  s += n;
  s += strspn(s, " \t");
  size_t m = strcspn(s, "\n");
  rest->assign(s, m);
  return true;
}

std::string pm_command_args(int argc, char **argv) {
  std::string args;
  for (int i = 1; i < argc; i++) {
    args += argv[i];
    args += ' ';
  }
  return args;
}

std::string pm_command_line(const std::string &word, const std::string &args, const std::string &rest) {
  return word + ' ' + args + rest;
}

namespace {

bool too_long(const std::string &line) {
  if (line.size() <= PM_CMD_MAX) return false;
  _sayMessage_noX(MSG_ERROR, jobrun_cat, 573, static_cast<int>(line.size()));
  return true;
}

void mark_all_tasks() {
  for (int i = 0; i < mp_procs; i++) {
    state[i] = 0;
    state_mask[i] = 1;
  }
}

int send_spmd(const std::string &line) {
  if (too_long(line)) return -1;
  int rc = pm_broadcast_active(active, pm_first_level_count(), line.c_str(), static_cast<int>(line.size()) + 1,
                               SSM_CMD_STR);
  if (rc != 0) {
    _sayMessage_noX(MSG_ERROR, jobrun_cat, 542);
    return -1;
  }
  mark_all_tasks();
  return 0;
}

// Single program: lines are read until one holds a word.
int read_spmd(const std::string &args) {
  char buf[READ_PIECE + 1];
  std::string word, rest;
  for (;;) {
    int r = read_piece(buf, sizeof buf);
    if (r == 0) return first_time ? 2 : 1;
    if (r < 0) return 1;
    if (pm_command_split(buf, &word, &rest)) break;
  }
  if (word == "quit") return 1;
  set_trace_name(word);
  return send_spmd(pm_command_line(word, args, rest));
}

// Multiple programs: one line per task, sent to the task's daemon.
int read_mpmd(const std::string &args) {
  if (mp_hops > 1) {
    fprintf(stderr, "ERROR: jobrun: a multiple-program job cannot run on a tree of daemons (MP_I_HOPS above 1)\n");
    return -1;
  }
  trace_name[0] = '\0';
  char buf[READ_PIECE + 1];
  std::string word, rest;
  for (int i = 0; i < mp_procs; i++) {
    if (reading_terminal()) {
      printf("%d:%s> ", i, nodes[i].name);
      fflush(stdout);
    }
    int r = read_piece(buf, sizeof buf);
    if (r == 0) return (first_time || i > 0) ? 2 : 1;
    if (r < 0) return 1;
    if (!pm_command_split(buf, &word, &rest)) continue;
    if (word == "quit") return 1;
    if (trace_name[0] == '\0') set_trace_name(word);
    std::string line = "TASKID " + std::to_string(i) + ' ' + pm_command_line(word, args, rest);
    if (too_long(line)) return -1;
    if (pm_SSM_write(sockfd[i], line.c_str(), static_cast<int>(line.size()) + 1, SSM_CMD_STR, SSM_HOME_NODE, i) != 0) {
      _sayMessage_noX(MSG_ERROR, jobrun_cat, 545, i);
      return -1;
    }
    state[i] = 0;
    state_mask[i] = 1;
  }
  return 0;
}

}  // namespace

int pm_command(const char *cmdfile, int argc, char **argv) {
  for (int i = 0; i < mp_procs; i++) {
    state[i] = -1;
    state_mask[i] = 0;
  }
  std::string args = pm_command_args(argc, argv);
  _sayDebug_noX(4, "Command args:<%s>", args.c_str());

  int rc;
  if (mp_program_name_supplied) {
    set_trace_name(mp_program_name);
    rc = send_spmd(pm_command_line(mp_program_name, args, ""));
  } else {
    if (!open_input(cmdfile)) return -1;
    if (reading_terminal()) _sayMessage_noX(MSG_PLAIN, jobrun_cat, 504);
    rc = mp_pgmmodel == PM_PGM_MPMD ? read_mpmd(args) : read_spmd(args);
  }
  if (rc != 0) return rc;
  if (reading_terminal()) _sayMessage_noX(MSG_INFO, jobrun_cat, 505);
  first_time = 0;
  return 0;
}

void pm_command_reset() {
  if (input_mode == INPUT_FILE && input_fd >= 0) close(input_fd);
  input_fd = -1;
  input_mode = INPUT_UNSET;
  first_time = 1;
}
