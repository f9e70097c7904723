// The root agent's command loop: the consoles' frames, the command queue,
// the reports of every running command to the consoles, and the end of the
// session.
#include <unistd.h>

#include <algorithm>

#include "agent.h"
#include "header.h"
#include "message.h"
#include "tools.h"
#include "waits.h"

Stream& Agent::ConsoleBroadcast(int consoleId) {
  consoleBroadcast.clear();
  for (auto& [id, stream] : consoleMap) consoleBroadcast.insert(stream);
  consoleBroadcast << consoleId;
  return consoleBroadcast;
}

// Every console received the frame once, except those whose write failed:
// they are gone, and are removed at once.  With no console connected the
// frame goes nowhere.
bool Agent::ToConsoles(int consoleId, const std::function<void(Stream&)>& payload) {
  if (consoleMap.empty()) return true;
  try {
    Stream& out = ConsoleBroadcast(consoleId);
    payload(out);
    out << endl;
    return true;
  } catch (BrokenTargets& broken) {
    info(logFile.c_str(), 2, "One or more clients were broken.\n");
    for (Stream* lost : broken.targets)
      for (auto& [id, stream] : consoleMap)
        if (stream == lost) {
          ConsoleGone(id, stream);
          break;
        }
    return false;
  }
}

// A console that has gone leaves every table; its queued commands go with
// it.  Its id stays taken while a command of it runs, so that a new console
// never receives that command's frames.
void Agent::ConsoleGone(int consoleId, Stream* stream) {
  info(logFile.c_str(), 2, "Connection to console %d is broken.\n", consoleId);
  listener->Delete(stream);
  stream->Close();
  graveyard.push_back(stream);
  consoleMap.erase(consoleId);
  for (auto it = cmdQueue.begin(); it != cmdQueue.end();) {
    if ((*it)->consoleId != consoleId) {
      ++it;
      continue;
    }
    delete *it;
    it = cmdQueue.erase(it);
  }
  if (cmdMap.count(consoleId))
    retiredIds.insert(consoleId);
  else
    FreeConsoleId(consoleId);
  if (consoleMap.empty()) {
    info(logFile.c_str(), 2, "No consoles were connected any more.\n");
    toQuit = true;
  }
}

// The id is free again; a console that takes it starts with a group list
// of its own.
void Agent::FreeConsoleId(int consoleId) {
  retiredIds.erase(consoleId);
  idAllocator.RemoveID(consoleId);
  tables.groupListMap.erase(consoleId);
}

void Agent::ProcessConsoleCommand(Stream* stream) {
  std::string groupName;
  int claimed;
  char type;
  *stream >> groupName >> claimed >> type;
  // The connection's own id: a frame never acts for another console.
  int consoleId = claimed;
  for (auto& [id, s] : consoleMap)
    if (s == stream) consoleId = id;
  if (claimed != consoleId)
    info(logFile.c_str(), 2, "Console %d sent a frame as console %d.\n", consoleId, claimed);
  SetAllGroup(consoleId);
  info(logFile.c_str(), 2, "Got a command [%c] from console %d on group %s.\n", type, consoleId,
       groupName.c_str());
  switch (type) {
    case MT_COMMAND_CLIENT:
    case MT_COMMAND_HELP:
    case MT_COMMAND_ENTER: {
      std::string text;
      *stream >> text >> endl;
      if (!tables.FindGroup(consoleId, groupName)) break;
      if (cmdMap.count(consoleId)) {
        info(logFile.c_str(), 2, "This is a secondary prompt command.\n");
        Relay(consoleId, groupName, [&](Stream& s) { s << type << text; });
        break;
      }
      cmdQueue.push_back(new ConsoleCmd{consoleId, type, groupName, text, 0, {}, {}});
      info(logFile.c_str(), 2, "Enque command '%s'\n", text.c_str());
      break;
    }
    case MT_COMMAND_GROUP: {
      Group group;
      *stream >> group >> endl;
      SetGroup(consoleId, groupName, group);
      break;
    }
    case MT_COMMAND_INTERRUPT:
      info(logFile.c_str(), 2, "---- Received interrupt signal ----\n");
      *stream >> endl;
      Relay(consoleId, groupName, [](Stream& s) { s << MT_COMMAND_INTERRUPT; });
      break;
    case MT_COMMAND_QUIT:
      *stream >> endl;
      info(logFile.c_str(), 2, "---- Received quit signal ----\n");
      Relay(consoleId, groupName, [](Stream& s) { s << MT_COMMAND_QUIT; });
      toQuit = true;
      break;
    case MT_COMMAND_ZEROREADY:
      *stream >> endl;
      ZeroReady(consoleId, groupName);
      break;
    default:
      // Frames carry no length: the connection cannot be read past this one.
      info(logFile.c_str(), 2, "Console %d sent a frame of unknown type %d.\n", consoleId,
           int(static_cast<unsigned char>(type)));
      throw BrokenConnection();
  }
}

// Marks the group's clients not ready, except those of running commands:
// their flags belong to those commands, which would otherwise never
// finish.
void Agent::ZeroReady(int consoleId, const std::string& groupName) {
  Group* found = tables.FindGroup(consoleId, groupName);
  if (!found) return;
  Group clients = *found;
  for (auto& [id, running] : cmdMap) clients.Delete(CmdGroup(running));
  tables.SetAll(tables.readyList, clients, false);
}

void Agent::CommandLoop() {
  while (!toQuit) {
    TakeHandedOver();
    if (agentMap.empty() && consoleMap.empty()) {
      info(logFile.c_str(), 2, "No console was connected yet ...\n");
      listener->Listen(1000000);
    } else {
      listener->Listen(agentWaits.passMicroseconds);
    }
    for (Stream* s : graveyard) delete s;
    graveyard.clear();
    DumpCommands();
    DequeCmd();
  }
}

void Agent::DumpCommands() {
  std::vector<int> finished;
  for (auto& [consoleId, command] : cmdMap)
    if (DumpCommand(consoleId, command)) finished.push_back(consoleId);
  for (int consoleId : finished) {
    info(logFile.c_str(), 2, "The command from %d was finished.\n", consoleId);
    delete cmdMap[consoleId];
    cmdMap.erase(consoleId);
    if (retiredIds.count(consoleId)) FreeConsoleId(consoleId);
  }
}

// The ready flags of every client and the output collected, at most once a
// second while the command runs and at once when it has finished; true
// when it has.  A write that fails leaves the dump done: the consoles that
// received it never see the same output twice.
bool Agent::DumpCommand(int consoleId, ConsoleCmd* command) {
  if (!IsCmdStarted(command)) {
    command->lastDumpTime = microseconds();
    return false;
  }
  const double now = microseconds();
  const bool ready = IsCmdReady(command);
  if (!ready && now - command->lastDumpTime <= double(agentWaits.dumpMicroseconds)) return false;
  const std::map<int, bool> flags = tables.readyList;
  for (auto& [client, flag] : flags) {
    const int id = client;
    const int value = flag ? 1 : 0;
    ToConsoles(consoleId, [id, value](Stream& s) { s << MT_CLIENT_READYLIST << id << value; });
  }
  if (command->aggregatorList.HasData()) {
    AggregatorList& list = command->aggregatorList;
    ToConsoles(consoleId, [&list](Stream& s) { s << MT_CLIENT_DATA << list; });
    list.FreeData();
  }
  command->lastDumpTime = microseconds();
  if (!ready) return false;
  info(logFile.c_str(), 2, "Send ready signal to console %d.\n", consoleId);
  ToConsoles(consoleId, [](Stream& s) { s << MT_CLIENT_READY; });
  return true;
}

void Agent::EndSession() {
  info(logFile.c_str(), 2, "Console connection handler was terminated.\n");
  if (!consoleMap.empty()) {
    ToConsoles(-1, [](Stream& s) { s << MT_CLIENT_QUIT; });
    info(logFile.c_str(), 2, "The quit signal has been sent to all connected consoles.\n");
  }
  info(logFile.c_str(), 2, "Waiting for the connection handler thread to terminate ...\n");
  StopConsoleService();
  info(logFile.c_str(), 2, "The connection handler was terminated.\n");
}
