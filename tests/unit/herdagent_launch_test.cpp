// A child agent's start command: the twelve arguments, and the remote
// command that must reach the remote agent word for word through a POSIX
// shell whatever the words hold.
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
  const std::string tail = " </dev/null >/dev/null";
  std::string words = command.substr(0, command.find(tail));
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

TEST(ChildStart, TwelveArgumentsInOrder) {
  auto words = Agent::ChildArguments("/opt/bin/herda", "vm", 4711, "5", 0, 3, 2);
  EXPECT_EQ(words, (std::vector<std::string>{"/opt/bin/herda", "-H", "vm", "-p", "4711", "-a", "5",
                                             "-k", "0", "-s", "3", "-i", "2"}));
}

TEST(ChildStart, RemoteCommandRedirectsAndRunsInTheBackground) {
  std::vector<std::string> words{"/b/herda", "-i", "0"};
  EXPECT_EQ(Agent::RemoteCommand(words, 0), "'/b/herda' '-i' '0' </dev/null >/dev/null 2>/dev/null &");
  EXPECT_EQ(Agent::RemoteCommand(words, 2), "'/b/herda' '-i' '0' </dev/null >/dev/null &");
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
