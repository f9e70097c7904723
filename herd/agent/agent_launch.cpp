// Starting the child agents, locally or through the remote shell, and the
// parent's side of their handshake.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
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

// The decimal number at the start of a node's agent id (0 without one).
int NodeId(const ConfigList& list) {
  if (list.empty()) return 0;
  auto id = list.front().find("agent_id");
  if (id == list.front().end()) return 0;
  return std::atoi(id->second.c_str());
}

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

int BigEndian(const unsigned char* p) {
  return int((unsigned(p[0]) << 24) | (unsigned(p[1]) << 16) | (unsigned(p[2]) << 8) | unsigned(p[3]));
}

void SetTimeouts(int fd, int seconds) {
  struct timeval limit = {seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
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

std::vector<std::string> Agent::ChildArguments(const std::string& agentPath,
                                               const std::string& parentHost, int port,
                                               const std::string& childId, int sessionKey,
                                               int sessionNum, int infoLevel) {
  return {agentPath, "-H", parentHost,       "-p", itoa(port),       "-a", childId,
          "-k",      itoa(sessionKey), "-s", itoa(sessionNum), "-i", itoa(infoLevel)};
}

std::string Agent::RemoteCommand(const std::vector<std::string>& words, int infoLevel) {
  std::string command;
  for (const std::string& w : words) command += (command.empty() ? "" : " ") + ShellQuote(w);
  command += " </dev/null >/dev/null";
  if (infoLevel == 0) command += " 2>/dev/null";
  return command + " &";
}

void Agent::BindChildrenServer(const std::string& host) {
  childrenServer.BindRandom(host.c_str(), port);
  childrenListening = true;
  listener->Add(&childrenServer, this);
}

void Agent::CloseChildrenServer() {
  info(logFile.c_str(), 2, "All child agents were connected.\n");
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
    std::vector<std::string> words = ChildArguments(agentPath, ownHost, port, node.at("agent_id"),
                                                    sessionKey, sessionNum, info_level);
    std::vector<std::string> argv;
    if (get_hostname(childHost.c_str()) == ownCanonical) {
      argv = words;
    } else {
      Split program(remoteShell, " ", true);
      argv.assign(program.begin(), program.end());
      argv.push_back(childHost);
      argv.push_back("-n");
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
// Standard input and output are /dev/null, standard error too at level 0.
void Agent::StartChild(const std::vector<std::string>& argv, const std::string& text) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const bool quiet = info_level == 0;
  pid_t middle = fork();
  if (middle < 0) Error(100, text.c_str());
  if (middle == 0) {
    pid_t started = fork();
    if (started != 0) _exit(started < 0 ? 1 : 0);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      if (quiet) dup2(null, 2);
    }
    CloseFrom3();
    execvp(args[0], args.data());
    _exit(127);
  }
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
  }
}

// The id, the key and the end of message, within the handshake limit; false
// when the peer closed, sent something else or stayed silent.
bool Agent::ReadHandshake(Socket* connection, int& id, int& key) {
  unsigned char bytes[9];
  size_t got = 0;
  const double deadline = microseconds() + double(agentWaits.handshakeSeconds) * 1000000.0;
  while (got < sizeof bytes) {
    double left = deadline - microseconds();
    if (left <= 0) {
      info(logFile.c_str(), 2, "An agent connection sent no handshake within %d seconds.\n",
           agentWaits.handshakeSeconds);
      return false;
    }
    struct pollfd p = {connection->FdToRead(), POLLIN, 0};
    int ready = poll(&p, 1, int(left / 1000) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    ssize_t n = read(connection->FdToRead(), bytes + got, sizeof bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += size_t(n);
  }
  if (bytes[8] != END_OF_LINE) return false;
  id = BigEndian(bytes);
  key = BigEndian(bytes + 4);
  return true;
}

void Agent::ProcessChildConnection(Stream*) {
  info(logFile.c_str(), 2, "Got an agent connection request ...\n");
  Address address;
  Socket* connection = childrenServer.Accept(address);
  bool registered = false;
  try {
    int id, key;
    if (ReadHandshake(connection, id, key)) {
      auto top = layout.begin();
      auto match = layout.end(top);
      for (auto child = layout.begin(top); child != layout.end(top); ++child)
        if (NodeId(*child) == id) {
          match = child;
          break;
        }
      if (key != sessionKey) {
        info(logFile.c_str(), 2, "Session key %d does not match.\n", key);
      } else if (match == layout.end(top)) {
        info(logFile.c_str(), 2, "Agent %d is not my son.\n", id);
      } else if (agentMap.count(id)) {
        info(logFile.c_str(), 2, get_message(101), id);
      } else {
        SetTimeouts(connection->FdToWrite(), agentWaits.handshakeSeconds);
        ConfigListLayout subtree(match);
        *connection << subtree << endl;
        *connection << int(launchLeafAgents ? 1 : 0) << endl;
        SetTimeouts(connection->FdToWrite(), 0);
        agentMap[id] = connection;
        listener->Add(connection, this);
        registered = true;
        upAgents++;
        info(logFile.c_str(), 2, "Agent %d was connected.\n", id);
      }
    }
  } catch (BrokenConnection&) {
    info(logFile.c_str(), 2, "An agent connection was broken during its handshake.\n");
  }
  if (!registered) {
    connection->Close();
    delete connection;
  }
}
