// The one object of every agent process: its options, its place in the
// agent tree, its connections, and the role handlers that run its life.
#ifndef HERD_AGENT_H
#define HERD_AGENT_H

#include <atomic>
#include <csignal>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "aggregator.h"
#include "argument.h"
#include "client_tables.h"
#include "config.h"
#include "layoutgen.h"
#include "lconsole.h"
#include "listener.h"
#include "message.h"
#include "socket.h"
#include "stream.h"
#include "unixsock.h"

class Client;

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

  // One client command of one console, queued and then running at every
  // agent.
  struct ConsoleCmd {
    int consoleId;
    char type;
    std::string groupName;
    std::string cmd;
    double lastDumpTime;
    AggregatorList aggregatorList;
    std::set<ClientId> readySent;  // "R" already passed up for this command
  };

  // Leaf configuration files: existence checks one second apart.
  static bool CheckConfigFile(const char* name, int timeout);

  // The console-connection thread's loop.
  void ConsoleConnHandler();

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
  void RefuseForeignClients(Stream* child, char type, const Group& named);
  void RefuseForeignClient(Stream* child, char type, ClientId id);
  void ProcessParentCommand(Stream* stream);
  Stream& AgentBroadcast(int consoleId, const std::string& groupName);
  void MiddleTreeWork();
  void BindChildrenServer(const std::string& host);
  void CloseChildrenServer();

  // Client groups and flags.
  void InitGroupMap();
  void SetAllGroup(int consoleId);
  void InitStateList();
  void SetGroup(int consoleId, const std::string& name, Group& group);
  void RemoveGroup(const Group& lost);
  Group& CmdGroup(ConsoleCmd* command);

  // The command queue.
  void DequeCmd();
  bool IsCmdExecutable(ConsoleCmd* command);
  bool IsCmdStarted(ConsoleCmd* command);
  bool IsCmdReady(ConsoleCmd* command);
  void SetCmdState(ConsoleCmd* command, bool value);

  // The clients of a leaf.
  void RunClient(ClientId clientId);
  void RunClients(const std::vector<ClientId>& ids);
  void AwaitFirstPrompts(std::vector<Client*> starting);
  Config* ClientConfig(ClientId clientId);
  void ClientBroadcast(int consoleId, const std::string& groupName, char type,
                       const std::string& commandLine);
  void InterruptClients(int consoleId, const std::string& groupName);
  void ProcessClientOutput(Stream* stream);
  void TakeClientOutput(Client* client, const std::string& text);
  void FinishPendingLines();
  void WatchClients();
  void ClientLost(Client* client);
  void EndClients();

  // The root's console service and command loop.
  void TakeConsoleSocket();
  void StartConsoleService();
  void StopConsoleService();
  void ProcessConsoleKey(UnixSocket* connection, const unsigned char* bytes);
  void WakeCommandLoop();
  void TakeHandedOver();
  void RegisterConsole(UnixSocket* connection);
  void ProcessConsoleCommand(Stream* stream);
  void ZeroReady(int consoleId, const std::string& groupName);
  void ConsoleGone(int consoleId, Stream* stream);
  void FreeConsoleId(int consoleId);
  Stream& ConsoleBroadcast(int consoleId);
  // One root frame to every console; consoles whose write failed are gone.
  // False when a write failed.
  bool ToConsoles(int consoleId, const std::function<void(Stream&)>& payload);
  void CommandLoop();
  void DumpCommands();
  bool DumpCommand(int consoleId, ConsoleCmd* command);
  void EndSession();

  // The non-root agent.
  void ReadLeafFile();
  void GenerateConfigFile();
  void WriteLeafFile(const std::string& path, const std::string& host,
                     const std::vector<std::string>& lines);
  void PassLoop();
  void ReportCommands();
  // A frame to the parent; a parent that is gone ends the agent.
  void SendUp(const std::function<void(Stream&)>& payload);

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
  std::atomic<bool> toQuit;
  volatile sig_atomic_t interrupted;
  std::string prefix;
  std::string logFile;

  ClientTables tables;
  std::deque<ConsoleCmd*> cmdQueue;
  std::map<int, ConsoleCmd*> cmdMap;
  std::map<ClientId, Client*> clientList;  // a null entry: the process ended
  std::vector<Client*> closedClients;      // output ended, process not yet reaped
  Config serverConfig;
  std::string serverConfigFile;

  // The root's consoles.  Only the main thread uses these; the console
  // thread hands over each console whose key it accepted through
  // `handedOver` (under `handOverGuard`) and wakes the main thread's
  // listener through `wakePipe`.
  std::map<int, Stream*> consoleMap;
  Stream consoleBroadcast;
  IDAllocator idAllocator;
  // Ids of departed consoles whose command still runs: given out again
  // only once it has finished.
  std::set<int> retiredIds;
  UnixSocket consoleServer;
  bool consoleBound = false;
  std::thread consoleThread;
  std::mutex handOverGuard;
  std::vector<UnixSocket*> handedOver;
  Error consoleError;  // the error that ended the console service
  bool haveConsoleError = false;
  int wakePipe[2] = {-1, -1};
  Stream wakeStream;
};

#endif
