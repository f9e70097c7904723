// pm_cadence_starter [-x | -b] [-w] -- PROGRAM [ARG...]
//
// Starts PROGRAM the way the node daemon starts the priority adjuster: a
// control pipe whose read end's number is in MP_PIPE_IN_PRI (-x: the
// variable is not set; -b: it names a descriptor that is not open), a
// reverse pipe in MP_PIPE_OUT_PRI, the write end kept out of the child.
// Then reads commands from standard input, one a line:
//   rec TEXT     one write of a 32-byte record holding TEXT, NUL-padded
//   close        closes the write end
// With -w it reads no commands and keeps the write end open until the
// program ends.  At the end of its input it closes the write end, waits for the program
// and prints "child PID" when started and "status N" (the low byte of the
// exit code, or "signal N") at the end.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char **argv) {
  bool no_env = false, bad_fd = false, hold = false;
  int i = 1;
  for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
    if (strcmp(argv[i], "-x") == 0) no_env = true;
    else if (strcmp(argv[i], "-b") == 0) bad_fd = true;
    else if (strcmp(argv[i], "-w") == 0) hold = true;
    else {
      fprintf(stderr, "pm_cadence_starter: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (i + 1 >= argc) {
    fprintf(stderr, "usage: pm_cadence_starter [-x | -b] [-w] -- PROGRAM [ARG...]\n");
    return 2;
  }
  char **prog = argv + i + 1;
  // Only what it creates itself: a writer of its input held open by the
  // test would otherwise hide the end of that input.
  close_range(3, ~0U, 0);
  int ctl[2], back[2];
  if (pipe2(ctl, O_CLOEXEC) != 0 || pipe2(back, O_CLOEXEC) != 0) {
    perror("pipe");
    return 1;
  }
  pid_t child = fork();
  if (child < 0) {
    perror("fork");
    return 1;
  }
  if (child == 0) {
    int in = dup(ctl[0]), out = dup(back[1]);  // without close-on-exec
    if (no_env)
      unsetenv("MP_PIPE_IN_PRI");
    else
      setenv("MP_PIPE_IN_PRI", std::to_string(bad_fd ? 200 : in).c_str(), 1);
    if (bad_fd) close(200);
    setenv("MP_PIPE_OUT_PRI", std::to_string(out).c_str(), 1);
    execv(prog[0], prog);
    perror("execv");
    _exit(127);
  }
  close(ctl[0]);
  close(back[1]);
  printf("child %d\n", static_cast<int>(child));
  fflush(stdout);
  char line[256];
  while (!hold && fgets(line, sizeof line, stdin) != nullptr) {
    line[strcspn(line, "\n")] = '\0';
    if (strncmp(line, "rec ", 4) == 0) {
      char rec[32] = {0};
      size_t n = strlen(line + 4);
      memcpy(rec, line + 4, n < sizeof rec ? n : sizeof rec);
      if (write(ctl[1], rec, sizeof rec) != static_cast<ssize_t>(sizeof rec)) perror("write");
    } else if (strcmp(line, "close") == 0 && ctl[1] >= 0) {
      close(ctl[1]);
      ctl[1] = -1;
    }
  }
  if (ctl[1] >= 0 && !hold) close(ctl[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  if (WIFEXITED(status))
    printf("status %d\n", WEXITSTATUS(status));
  else
    printf("signal %d\n", WTERMSIG(status));
  return 0;
}
