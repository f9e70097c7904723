// The root agent's start-up: configuration, the agent tree, its children
// and their configuration.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "agent.h"
#include "waits.h"
#include "header.h"
#include "message.h"
#include "tools.h"

namespace {

// Without -c the root reads ~/.herd, as the usage text says.
std::string DefaultConfigFile() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    struct passwd* user = getpwuid(getuid());
    home = user ? user->pw_dir : "";
  }
  return std::string(home) + "/.herd";
}

}  // namespace

void Agent::RootHandler() {
  NameLog();
  globalConfig.ReadConfiguration((haveConfigFile ? configFile : DefaultConfigFile()).c_str());
  if (!globalConfig.count("client")) Error(171, "client");
  if (!globalConfig.count("client_prompt")) Error(171, "client_prompt");
  if (!globalConfig.count("interrupt_command"))
    globalConfig["interrupt_command"] = "kill -INT %client_pid";
  info(logFile.c_str(), 2, "I am the root agent.\n");
  globalConfig.Show(logFile.c_str(), 2);

  char name[256] = {};
  gethostname(name, sizeof name - 1);
  serverHost = name;
  BindChildrenServer(serverHost);
  info(logFile.c_str(), 2, "Binding host %s at port %d ...\n", serverHost.c_str(), port);
  TakeConsoleSocket();

  info(logFile.c_str(), 2, "Generating agent layout (fanOut = %d) ...\n", fanOut);
  layoutGen = new LayoutGenerator(instanceFile.c_str(), fanOut, serverHost.c_str(), globalConfig);
  if (!launchLeafAgents) layoutGen->ExpandLayout();
  layout = layoutGen->GetLayout();
  info(logFile.c_str(), 2, "Here below is the generated layout:\n");
  info_prefix = "";
  PrintLayout(layout, logFile.c_str());
  info_prefix = prefix.c_str();

  numOfChildren = int(layout.begin().num_of_children());
  InitGroupMap();
  SetAllGroup(0);
  InitStateList();
  if (!launchLeafAgents) GenerateConfigFile();
  info(logFile.c_str(), 2, "Launching my child agents ...\n");
  upAgents = 0;
  RunChildren();
  WaitForChildren();
  CloseChildrenServer();
  // A child lost during the wait ends the session only when none is left.
  toQuit = agentMap.empty();

  info(logFile.c_str(), 2, "Broadcasting client's configuration to my child agents ...\n");
  Relay(0, "all", [this](Stream& s) { s << MT_GLOBAL_CONFIG << globalConfig; });
  StartConsoleService();
  info(logFile.c_str(), 2, "Console command handler was started in the main thread.\n");
  try {
    CommandLoop();
  } catch (...) {
    // The console thread ends before the error goes to the consoles and
    // the agent is destroyed.
    StopConsoleService();
    throw;
  }
  EndSession();
  info(logFile.c_str(), 2, "bye.\n");
}
