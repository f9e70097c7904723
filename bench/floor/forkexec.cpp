// The floor of a launch: starts COUNT copies of PROGRAM at once (fork and
// exec each), then waits for all of them.  Exits 0 when every copy exited 0.
//
//   forkexec COUNT PROGRAM [ARG...]
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: forkexec COUNT PROGRAM [ARG...]\n");
    return 2;
  }
  long count = strtol(argv[1], nullptr, 10);
  if (count < 1 || count > 100000) {
    fprintf(stderr, "forkexec: bad count %s\n", argv[1]);
    return 2;
  }
  for (long i = 0; i < count; i++) {
    pid_t pid = fork();
    if (pid < 0) {
      perror("forkexec: fork");
      return 1;
    }
    if (pid == 0) {
      execv(argv[2], argv + 2);
      _exit(127);
    }
  }
  int failed = 0, status = 0;
  while (wait(&status) > 0)
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failed = 1;
  return failed;
}
