// Starting the child agents, locally or through the remote shell, and the
// wait until they have all connected.
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent.h"
#include "waits.h"
#include "header.h"
#include "message.h"
#include "tools.h"

namespace {

std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

// In a started process: every descriptor above 2 closed before the exec.
void CloseFrom3() {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
#endif
  long max = sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = 3; fd < max; fd++) close(fd);
}

}  // namespace

std::string Agent::ShellQuote(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

// The key is not among the words: the child reads it from its standard
// input (-K).
std::vector<std::string> Agent::ChildArguments(const std::string& agentPath,
                                               const std::string& parentHost, int port,
                                               const std::string& childId, int sessionNum,
                                               int infoLevel) {
  return {agentPath, "-H", parentHost, "-p", itoa(port),       "-a", childId,
          "-K",      "-s", itoa(sessionNum), "-i", itoa(infoLevel)};
}

// The agent runs in the background with the remote command's standard
// input, which carries the key, on its own (descriptor 3 keeps it, since a
// background command's input is otherwise /dev/null).
std::string Agent::RemoteCommand(const std::vector<std::string>& words, int infoLevel) {
  std::string command = "{";
  for (const std::string& w : words) command += " " + ShellQuote(w);
  command += " 0<&3 3<&- >/dev/null";
  if (infoLevel == 0) command += " 2>/dev/null";
  return command + " & } 3<&0";
}

void Agent::BindChildrenServer(const std::string& host) {
  childrenServer.BindRandom(host.c_str(), port);
  childrenListening = true;
  listener->Add(&childrenServer, this);
}

void Agent::CloseChildrenServer() {
  info(logFile.c_str(), 2, "All child agents were connected.\n");
  DropAllHandshakes();
  listener->Delete(&childrenServer);
  childrenServer.Close();
  childrenListening = false;
  info(logFile.c_str(), 2, "Port %d was closed.\n", port);
}

void Agent::RunChildren() {
  lastStartTime = microseconds();
  auto top = layout.begin();
  const std::string ownHost = top->at(0).at("host");
  const std::string ownCanonical = get_hostname(ownHost.c_str());
  for (auto child = layout.begin(top); child != layout.end(top); ++child) {
    if (!child.process->GetFirstChild() && !launchLeafAgents) continue;
    const Config& node = child->at(0);
    const std::string childHost = node.at("host");
    std::vector<std::string> words =
        ChildArguments(agentPath, ownHost, port, node.at("agent_id"), sessionNum, info_level);
    std::vector<std::string> argv;
    if (get_hostname(childHost.c_str()) == ownCanonical) {
      argv = words;
    } else {
      Split program(remoteShell, " ", true);
      argv.assign(program.begin(), program.end());
      argv.push_back(childHost);
      argv.push_back(RemoteCommand(words, info_level));
    }
    const std::string text = Joined(argv);
    info(logFile.c_str(), 2, "%s\n", text.c_str());
    StartChild(argv, text);
    lastStartTime = microseconds();
  }
}

// Starts the program in the background, detached: an intermediate process
// starts it and ends at once, so it never stays a child of this agent.
// Standard input is a pipe that holds the session key and then ends;
// standard output is /dev/null, standard error too at level 0.
void Agent::StartChild(const std::vector<std::string>& argv, const std::string& text) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const bool quiet = info_level == 0;
  int key[2];
  if (pipe2(key, O_CLOEXEC) != 0) Error(100, text.c_str());
  const std::string line = itoa(sessionKey) + "\n";
  const bool written = write(key[1], line.data(), line.size()) == ssize_t(line.size());
  close(key[1]);
  if (!written) {
    close(key[0]);
    Error(100, text.c_str());
  }
  pid_t middle = fork();
  if (middle < 0) {
    close(key[0]);
    Error(100, text.c_str());
  }
  if (middle == 0) {
    pid_t started = fork();
    if (started != 0) _exit(started < 0 ? 1 : 0);
    dup2(key[0], 0);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 1);
      if (quiet) dup2(null, 2);
    }
    CloseFrom3();
    execvp(args[0], args.data());
    _exit(127);
  }
  close(key[0]);
  int status = 0;
  while (waitpid(middle, &status, 0) == -1 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Error(100, text.c_str());
}

// Waits until every child has connected, at most the children's limit after
// the last start.
void Agent::WaitForChildren() {
  const double limit = double(agentWaits.childrenSeconds) * 1000000.0;
  while (upAgents < numOfChildren) {
    if (microseconds() - lastStartTime > limit) {
      auto top = layout.begin();
      for (auto child = layout.begin(top); child != layout.end(top); ++child) {
        int id = NodeId(*child);
        if (!agentMap.count(id)) info(logFile.c_str(), 0, "Agent %d did not connect.\n", id);
      }
      Error(130, agentWaits.childrenSeconds);
    }
    listener->Listen(agentWaits.childrenPassMicroseconds);
    DropLateHandshakes();
  }
}
