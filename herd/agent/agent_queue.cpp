// Client groups and flags as the agent sees them, and the command queue
// that every agent keeps.
#include "agent.h"
#include "header.h"
#include "message.h"
#include "tools.h"

void Agent::InitGroupMap() {
  ClientTables::Role role = agentType == AGENT_ROOT     ? ClientTables::ROOT
                            : agentType == AGENT_MIDDLE ? ClientTables::MIDDLE
                                                        : ClientTables::LEAF;
  tables.InitGroupMap(role, layout, logFile);
}

void Agent::SetAllGroup(int consoleId) { tables.SetAllGroup(consoleId); }

void Agent::InitStateList() { tables.InitStateList(); }

void Agent::SetGroup(int consoleId, const std::string& name, Group& group) {
  Group mine;
  if (!tables.SetGroup(consoleId, name, group, mine)) return;
  if (agentType == AGENT_LEAF) return;
  info(logFile.c_str(), 2, "Broadcast '%s' group update to my children.\n", name.c_str());
  Relay(consoleId, name, [&mine](Stream& s) { s << MT_COMMAND_GROUP << mine; });
}

void Agent::RemoveGroup(const Group& lost) {
  switch (tables.RemoveGroup(lost)) {
    case ClientTables::NOTHING:
      return;
    case ClientTables::REPORT:
      if (agentType == AGENT_ROOT)
        ToConsoles(-1, [&lost](Stream& s) { s << MT_CLIENT_BROKEN << lost; });
      else
        SendUp([&lost](Stream& s) { s << MT_CLIENT_BROKEN << lost; });
      return;
    case ClientTables::ALL_LOST:
      if (agentType == AGENT_ROOT)
        ToConsoles(-1, [&lost](Stream& s) { s << MT_CLIENT_BROKEN << lost; });
      toQuit = true;
      return;
  }
}

// The command's group as its console's list holds it now; a group that
// losses erased is empty (and is not made again by the lookup).
Group& Agent::CmdGroup(ConsoleCmd* command) {
  static Group none;
  if (Group* group = tables.FindGroup(command->consoleId, command->groupName)) return *group;
  none.Clear();
  return none;
}

bool Agent::IsCmdStarted(ConsoleCmd* command) {
  return tables.AllSet(tables.startList, CmdGroup(command));
}

bool Agent::IsCmdReady(ConsoleCmd* command) {
  return tables.AllSet(tables.readyList, CmdGroup(command));
}

void Agent::SetCmdState(ConsoleCmd* command, bool value) {
  const Group group = CmdGroup(command);
  tables.SetAll(tables.startList, group, value);
  tables.SetAll(tables.readyList, group, value);
}

// A command waits while another command of its console runs, or while a
// running command shares a client with it.
bool Agent::IsCmdExecutable(ConsoleCmd* command) {
  const Group group = CmdGroup(command);
  for (auto& [consoleId, running] : cmdMap) {
    if (consoleId == command->consoleId) return false;
    const Group& busy = CmdGroup(running);
    for (ClientId id : group)
      if (busy.HasMember(id)) return false;
  }
  return true;
}

// Starts the first queued command when its group is free.  All three kinds
// go on, so that a queued help or enter request finishes like a command.
void Agent::DequeCmd() {
  if (cmdQueue.empty()) return;
  ConsoleCmd* command = cmdQueue.front();
  if (!IsCmdExecutable(command)) {
    info(logFile.c_str(), 2, "Group '%s' is busy now, will try again after a while ...\n",
         command->groupName.c_str());
    return;
  }
  info(logFile.c_str(), 2, "Deque command '%s'\n", command->cmd.c_str());
  cmdQueue.pop_front();
  cmdMap[command->consoleId] = command;
  command->lastDumpTime = microseconds();
  SetCmdState(command, false);
  if (agentType == AGENT_LEAF) {
    info(logFile.c_str(), 2, "Send this command to my clients.\n");
    ClientBroadcast(command->consoleId, command->groupName, command->type, command->cmd);
    // A help request went to one client: the others of the group, written
    // nothing, are idle and do not hold the command open.
    if (command->type == MT_COMMAND_HELP)
      for (ClientId id : CmdGroup(command))
        if (!tables.startList[id]) tables.startList[id] = tables.readyList[id] = true;
  } else {
    info(logFile.c_str(), 2, "Send this command to my children agents.\n");
    const char type = command->type;
    const std::string text = command->cmd;
    Relay(command->consoleId, command->groupName, [&](Stream& s) { s << type << text; });
  }
}
