// The one object of every agent process: its options, its place in the
// agent tree, its connections, and the role handlers that run its life.
#ifndef HERD_AGENT_H
#define HERD_AGENT_H

#include <csignal>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "argument.h"
#include "config.h"
#include "layoutgen.h"
#include "listener.h"
#include "socket.h"
#include "stream.h"

const int AGENT_ROOT = 1000;
const int AGENT_MIDDLE = 1001;
const int AGENT_LEAF = 1002;

class Agent : public EventHandler {
 public:
  Agent();
  ~Agent() override;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The whole life of the agent; the program's exit status.
  int Initialize(Argument& args);
  bool IsRoot() const { return isRoot; }
  void RootHandler();
  void NRootHandler();
  void SignalHandler(int sig);

  void OnData(Stream* stream) override;
  bool OnConnectionBroken(Stream* stream) override;

  // The words of a child's start command and of the remote command that
  // starts it on another host (quoted for a POSIX shell).
  static std::vector<std::string> ChildArguments(const std::string& agentPath,
                                                 const std::string& parentHost, int port,
                                                 const std::string& childId, int sessionKey,
                                                 int sessionNum, int infoLevel);
  static std::string RemoteCommand(const std::vector<std::string>& words, int infoLevel);
  static std::string ShellQuote(const std::string& word);

 private:
  void GetArguments(Argument& args);
  static int TaskId(const char* value);
  void Relay(int consoleId, const std::string& groupName,
             const std::function<void(Stream&)>& payload);
  void ErrorPath(const class Error& error);
  void NameLog();
  void RunChildren();
  void StartChild(const std::vector<std::string>& argv, const std::string& text);
  void WaitForChildren();
  void ProcessChildConnection(Stream* stream);
  bool ReadHandshake(Socket* connection, int& id, int& key);
  void ProcessChildMessage(Stream* stream);
  void ProcessParentCommand(Stream* stream);
  Stream& AgentBroadcast(int consoleId, const std::string& groupName);
  void MiddleTreeWork();
  void RunUntilEnded();
  void BindChildrenServer(const std::string& host);
  void CloseChildrenServer();

  std::string configFile;
  bool haveConfigFile;
  bool isRoot = false;
  std::string instanceFile;
  std::string serverHost;
  int serverPort;
  int port;
  int agentId;
  int taskId;
  std::string remoteShell;
  std::string agentPath;
  int sessionKey;
  int sessionNum;
  bool launchLeafAgents;
  bool launchByExternal;
  int fanOut;
  LayoutGenerator* layoutGen;
  ConfigListLayout layout;
  int agentType;
  int numOfChildren;
  Config globalConfig;
  ConfigList clientConfig;
  std::map<int, Stream*> agentMap;
  std::vector<Stream*> graveyard;  // broken streams, freed after the dispatch
  Stream agentBroadcast;
  Listener* listener;
  Socket parentServer;
  bool parentConnected;
  Socket childrenServer;
  bool childrenListening;
  int upAgents;
  double lastStartTime;
  std::string hostName;
  volatile bool toQuit;
  volatile sig_atomic_t interrupted;
  std::string prefix;
  std::string logFile;
};

#endif
