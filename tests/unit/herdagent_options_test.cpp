// The agent program's exit status when its options cannot be used: a root
// ends with 1, an agent below the root with 0, whatever the options' order.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "herd_test_util.h"

namespace {

// The status stays -1 until the program has been waited for.
struct Outcome {
  int status = -1;
  std::string out;
};

// Runs the built herda with the arguments and only PATH in its
// environment; its standard output and error together.
Outcome RunAgent(const std::string& path, const std::vector<std::string>& args) {
  // The caller must have checked that the variable is set, because a std::string cannot be built
  // from a null pointer.
  const char* build = std::getenv("PM_BUILD_DIR");
  std::string program = std::string(build) + "/herd/herda";
  std::vector<char*> argv{const_cast<char*>("herda")};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::string env = "PATH=" + path;
  char* envp[] = {const_cast<char*>(env.c_str()), nullptr};
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    // execve returns only when it fails; 127 then stands apart from the 0 and 1 that the tests
    // expect.
    execve(program.c_str(), argv.data(), envp);
    _exit(127);
  }
  // The parent's copy of the write end must go, or the read loop would never see the end of the
  // output.
  close(fds[1]);
  Outcome run;
  char b[4096];
  ssize_t n;
  while ((n = read(fds[0], b, sizeof b)) > 0) run.out.append(b, size_t(n));
  close(fds[0]);
  int status = 0;
  // Waiting comes after the pipe is drained: a program blocked on a full pipe would never exit.
  // Death by a signal becomes 128 plus its number, so signal 11 gives 139.
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

}  // namespace

// The rows with "-g" ahead of "-a 0" still expect 1, so the status must not depend on the agent id
// being known when the bad option is met.
TEST(AgentOptions, UnusableOptionsEndARootWithOne) {
  if (!std::getenv("PM_BUILD_DIR")) GTEST_SKIP() << "PM_BUILD_DIR is not set";
  herdtest::TempDir dir;
  const std::string herda = dir / "herda";
  // An empty script is enough for the rows that need 'herda' to be found in the paths. The unnamed
  // stream closes at the end of the statement, before chmod. The rows without it rely on /usr/bin
  // and /bin holding no herda.
  std::ofstream(herda) << "#!/bin/sh\n";
  chmod(herda.c_str(), 0755);
  const std::string withAgent = dir.path + ":/usr/bin:/bin";
  const std::string withoutAgent = "/usr/bin:/bin";
  struct Case {
    std::string path;
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {withAgent, {"-a", "0", "-g", "novalue"}, 1, "5270-172  Expect '=' in variable definition:\nnovalue"},
      {withAgent, {"-g", "novalue", "-a", "0"}, 1, "5270-172"},
      {withAgent, {"-a", "0", "-g", "bad name=1"}, 1, "5270-173"},
      {withAgent, {"-a", "3", "-g", "novalue"}, 0, "5270-172"},
      {withoutAgent, {"-a", "0"}, 1, "5270-190  Cannot find program 'herda' in the paths."},
      {withoutAgent, {"-a", "2"}, 0, "5270-190"},
  };
  for (const Case& c : cases) {
    Outcome run = RunAgent(c.path, c.args);
    std::string shown;
    for (const std::string& a : c.args) shown += " " + a;
    EXPECT_EQ(run.status, c.status) << shown << ": " << run.out;
    EXPECT_NE(run.out.find(c.message), std::string::npos) << shown << ": " << run.out;
  }
}
