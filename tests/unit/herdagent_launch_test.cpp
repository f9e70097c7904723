// A child agent's start command: its arguments, which do not hold the key,
// and the remote command that must reach the remote agent word for word
// through a POSIX shell whatever the words hold, with the command's
// standard input (the key) as the agent's own.
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent.h"

namespace {

// Runs the remote command's words (without its redirections) through
// /bin/sh and returns the words that reach the program.
std::vector<std::string> ThroughShell(const std::string& command) {
  const std::string tail = " 0<&3";
  std::string words = command.substr(2, command.find(tail) - 2);
  char out[] = "/tmp/herd-words-XXXXXX";
  int fd = mkstemp(out);
  close(fd);
  pid_t pid = fork();
  if (pid == 0) {
    std::string script = "out=$2; eval \"set -- $1\"; printf '%s\\0' \"$@\" > \"$out\"";
    execl("/bin/sh", "sh", "-c", script.c_str(), "sh", words.c_str(), out, (char*)nullptr);
    _exit(127);
  }
  int status;
  waitpid(pid, &status, 0);
  std::ifstream in(out);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(out);
  std::vector<std::string> result;
  size_t start = 0, nul;
  while ((nul = all.find('\0', start)) != std::string::npos) {
    result.push_back(all.substr(start, nul - start));
    start = nul + 1;
  }
  return result;
}

}  // namespace

TEST(ChildStart, ArgumentsInOrderWithoutTheKey) {
  auto words = Agent::ChildArguments("/opt/bin/herda", "vm", 4711, "5", 3, 2);
  EXPECT_EQ(words, (std::vector<std::string>{"/opt/bin/herda", "-H", "vm", "-p", "4711", "-a", "5",
                                             "-K", "-s", "3", "-i", "2"}));
}

TEST(ChildStart, RemoteCommandRedirectsAndRunsInTheBackground) {
  std::vector<std::string> words{"/b/herda", "-i", "0"};
  EXPECT_EQ(Agent::RemoteCommand(words, 0),
            "{ '/b/herda' '-i' '0' 0<&3 3<&- >/dev/null 2>/dev/null & } 3<&0");
  EXPECT_EQ(Agent::RemoteCommand(words, 2), "{ '/b/herda' '-i' '0' 0<&3 3<&- >/dev/null & } 3<&0");
}

// The background agent reads what the remote command's standard input
// carries, under each shell a remote login may have.
TEST(ChildStart, RemoteCommandHandsItsInputToTheAgent) {
  char out[] = "/tmp/herd-key-XXXXXX";
  close(mkstemp(out));
  const std::string command =
      Agent::RemoteCommand({"/bin/sh", "-c", std::string("cat > ") + out}, 0);
  for (const char* shell : {"/bin/sh", "/bin/bash"}) {
    unlink(out);
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    ASSERT_EQ(write(input[1], "1234567\n", 8), 8);
    close(input[1]);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(input[0], 0);
      execl(shell, shell, "-c", command.c_str(), (char*)nullptr);
      _exit(127);
    }
    close(input[0]);
    int status;
    waitpid(pid, &status, 0);
    std::string got;
    for (int tries = 0; tries < 500 && got.size() < 8; tries++) {
      std::ifstream in(out);
      got.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (got.size() < 8) usleep(10000);
    }
    EXPECT_EQ(got, "1234567\n") << shell;
  }
  unlink(out);
}

TEST(ChildStart, WordsSurviveTheRemoteShell) {
  const std::vector<std::string> nasty{
      "/path with blank/herda", "-H", "a'b", "$(touch /tmp/herd-pwned)", "`id`", "x;y|z&",
      "\"quoted\" \\back", "*", "", "tab\there", "new\nline", "'", "ünï-cödé", "$HOME ${PATH}"};
  for (int level : {0, 2}) {
    EXPECT_EQ(ThroughShell(Agent::RemoteCommand(nasty, level)), nasty);
  }
  EXPECT_NE(access("/tmp/herd-pwned", F_OK), 0);
}
