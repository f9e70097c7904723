// Every agent below the root: the connection to its parent, the handshake
// that hands it its subtree, a middle agent's own children, and the pass
// loop that reports every running command upward.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "agent.h"
#include "waits.h"
#include "fdtracker.h"
#include "header.h"
#include "message.h"
#include "rclient.h"
#include "tools.h"

namespace {

// Descriptor 2 on /dev/null rather than closed, so that no later socket or
// pipe takes its number.
void QuietStandardError() {
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return;
  dup2(null, 2);
  close(null);
}

}  // namespace

void Agent::NRootHandler() {
  if (launchByExternal) ReadLeafFile();
  NameLog();
  info(logFile.c_str(), 2, "I am not the root agent, my agent id is %d.\n", agentId);
  info(logFile.c_str(), 2, "Connecting to %s at port %d ...\n", serverHost.c_str(), serverPort);
  if (parentServer.Connect(serverHost.c_str(), serverPort, agentWaits.connectAttempts) != 0)
    Error(130, agentWaits.connectAttempts);
  parentConnected = true;

  info(logFile.c_str(), 2, "Handshaking with my parent agent ...\n");
  parentServer << agentId << sessionKey << endl;
  int flag;
  parentServer >> layout >> endl >> flag >> endl;
  launchLeafAgents = flag != 0;
  if (layout.empty()) throw BrokenConnection();
  info(logFile.c_str(), 2, "Handshaking complete.\n");
  info(logFile.c_str(), 2, "Here below is my layout:\n");
  info_prefix = "";
  PrintLayout(layout, logFile.c_str());
  info_prefix = prefix.c_str();
  if (info_level == 0) QuietStandardError();

  auto top = layout.begin();
  numOfChildren = int(top.num_of_children());
  if (numOfChildren == 0) {
    agentType = AGENT_LEAF;
    info(logFile.c_str(), 2, "I am a leaf agent.\n");
    fdTracker.Add(parentServer.FdToRead());
    fdTracker.Add(parentServer.FdToWrite());
  } else {
    agentType = AGENT_MIDDLE;
    info(logFile.c_str(), 2, "I am a middle agent.\n");
  }
  InitGroupMap();
  SetAllGroup(0);
  InitStateList();
  if (agentType == AGENT_MIDDLE)
    MiddleTreeWork();
  else
    clientConfig = *top;

  listener->Add(&parentServer, this);
  // A child lost while the children were awaited ends a middle agent only
  // when none is left.
  toQuit = agentType == AGENT_MIDDLE && agentMap.empty();
  interrupted = 0;
  try {
    PassLoop();
  } catch (...) {
    // An error ends the agent: its clients end with it.
    if (agentType == AGENT_LEAF) EndClients();
    throw;
  }
  if (agentType == AGENT_LEAF) EndClients();
  info(logFile.c_str(), 2, "bye.\n");
}

void Agent::MiddleTreeWork() {
  const std::string host = layout.begin()->at(0).at("host");
  BindChildrenServer(host);
  info(logFile.c_str(), 2, "Binding host %s at port %d.\n", host.c_str(), port);
  if (!launchLeafAgents) GenerateConfigFile();
  info(logFile.c_str(), 2, "Launching my child agents ...\n");
  agentBroadcast.clear();
  upAgents = 0;
  RunChildren();
  info(logFile.c_str(), 2, "Waiting for connections from my child agents ...\n");
  WaitForChildren();
  CloseChildrenServer();
}

void Agent::PassLoop() {
  while (!toQuit) {
    int wait = agentWaits.passMicroseconds;
    if (agentType == AGENT_LEAF) {
      // A line that stopped without a newline is due before the pass ends.
      const double now = microseconds();
      for (auto& [id, client] : clientList)
        if (client && client->LineDeadline() > 0)
          wait = std::min(wait, std::max(0, int(client->LineDeadline() - now) + 1000));
    }
    listener->Listen(wait);
    for (Stream* s : graveyard) delete s;
    graveyard.clear();
    if (toQuit) break;
    if (agentType == AGENT_LEAF) FinishPendingLines();
    ReportCommands();
    DequeCmd();
    if (agentType == AGENT_LEAF) WatchClients();
  }
}

// Start, output and ready reports of every running command; a finished
// command leaves the table.
void Agent::ReportCommands() {
  std::vector<int> finished;
  for (auto& [consoleId, command] : cmdMap) {
    const int id = consoleId;
    const Group group = CmdGroup(command);
    if (IsCmdStarted(command)) {
      for (ClientId client : group) {
        SendUp([client](Stream& s) { s << MT_CLIENT_START << client; });
        tables.startList[client] = false;
      }
    }
    if (command->aggregatorList.HasData()) {
      AggregatorList& list = command->aggregatorList;
      SendUp([&](Stream& s) { s << MT_CLIENT_DATA << id << list; });
      list.FreeData();
    }
    if (IsCmdReady(command)) {
      for (ClientId client : group)
        if (!command->readySent.count(client))
          SendUp([client](Stream& s) { s << MT_CLIENT_READY << client; });
      finished.push_back(consoleId);
    }
  }
  for (int consoleId : finished) {
    info(logFile.c_str(), 2, "The command from %d was finished.\n", consoleId);
    delete cmdMap[consoleId];
    cmdMap.erase(consoleId);
  }
}
