// Every agent below the root: the connection to its parent, the handshake
// that hands it its subtree, and a middle agent's own children.
#include <fcntl.h>
#include <unistd.h>

#include "agent.h"
#include "agent_waits.h"
#include "header.h"
#include "message.h"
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
    clientConfig = *top;
  } else {
    agentType = AGENT_MIDDLE;
    info(logFile.c_str(), 2, "I am a middle agent.\n");
    MiddleTreeWork();
  }

  listener->Add(&parentServer, this);
  toQuit = false;
  interrupted = 0;
  RunUntilEnded();
  info(logFile.c_str(), 2, "bye.\n");
}

void Agent::MiddleTreeWork() {
  const std::string host = layout.begin()->at(0).at("host");
  BindChildrenServer(host);
  info(logFile.c_str(), 2, "Binding host %s at port %d.\n", host.c_str(), port);
  info(logFile.c_str(), 2, "Launching my child agents ...\n");
  agentBroadcast.clear();
  upAgents = 0;
  RunChildren();
  info(logFile.c_str(), 2, "Waiting for connections from my child agents ...\n");
  WaitForChildren();
  CloseChildrenServer();
}
