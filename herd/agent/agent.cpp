// The agent object: options, error path, signals and event dispatch.
#include "agent.h"
#include "waits.h"

#include <sys/random.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "fdtracker.h"
#include "header.h"
#include "rclient.h"
#include "message.h"
#include "tools.h"

namespace {

// Handlers are plain functions without an object, so CatchSignal reaches the agent through this
// pointer. It is null until Initialize sets it, and a signal arriving before then is ignored.
Agent* signalCatcher = nullptr;

void CatchSignal(int sig) {
  if (signalCatcher) signalCatcher->SignalHandler(sig);
}

// A handler, not an ignore setting, so that started programs begin with the
// default actions; without SA_RESTART an interrupt cuts the current wait
// short.
void InstallHandler(int sig) {
  struct sigaction action = {};
  action.sa_handler = CatchSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(sig, &action, nullptr);
}

// A session key nobody can guess: random and non-negative.
int RandomKey() {
  unsigned int value = 0;
  if (getrandom(&value, sizeof value, 0) != ssize_t(sizeof value)) {
    value = unsigned(getpid()) ^ unsigned(microseconds());
  }
  // Clearing the top bit keeps the value within 0 to 2147483647: 0xffffffff becomes 2147483647,
  // where a plain conversion to int would give -1.
  return int(value & 0x7fffffffu);
}

// One id that a peer named.  The largest int has no one-member range: it
// stands for every id, so that no subtree holds it.
Group NamedClient(ClientId id) {
  return id == 2147483647 ? Group(Range(-2147483647 - 1, 2147483647)) : Group(id);
}

std::string ThisHost() {
  // The zeroed buffer and the length one short of its size leave a final zero byte, so a host name
  // that was cut off still ends properly.
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

}  // namespace

// The pointers start as null, so the destructor can run on an agent whose Initialize was never
// called. The option defaults given here are set again by GetArguments.
Agent::Agent()
    : haveConfigFile(false), serverPort(8800), port(0), agentId(-1), taskId(0), sessionKey(0),
      sessionNum(1), launchLeafAgents(true), launchByExternal(false), fanOut(2147483647),
      layoutGen(nullptr), agentType(0), numOfChildren(0), listener(nullptr),
      parentConnected(false), childrenListening(false), upAgents(0), lastStartTime(0),
      toQuit(false), interrupted(0) {}

// Frees what the agent still owns. No object is freed twice, because a client moves from
// clientList to closedClients and a broken child stream from agentMap to graveyard, each leaving
// the first container. Null entries in clientList are harmless to delete.
Agent::~Agent() {
  for (ConsoleCmd* command : cmdQueue) delete command;
  for (auto& [id, command] : cmdMap) delete command;
  for (auto& [id, client] : clientList) delete client;
  for (Client* client : closedClients) delete client;
  // The console thread fills handedOver and writes to wakePipe, so its service is stopped before
  // either is released.
  StopConsoleService();
  for (UnixSocket* s : handedOver) delete s;
  for (auto& [id, stream] : consoleMap) delete stream;
  for (Stream* s : graveyard) delete s;
  for (auto& [id, stream] : agentMap) delete stream;
  if (wakePipe[0] != -1) close(wakePipe[0]);
  if (wakePipe[1] != -1) close(wakePipe[1]);
  delete listener;
  delete layoutGen;
}

// Sets every option to its default first and then lets the given ones overwrite it, so an option
// that is absent never keeps an earlier value.
void Agent::GetArguments(Argument& args) {
  info_level = 0;
  instanceFile = "instances";
  fanOut = 2147483647;
  agentId = -1;
  launchLeafAgents = true;
  launchByExternal = false;
  serverHost = ThisHost();
  serverPort = 8800;
  taskId = 0;
  sessionKey = RandomKey();
  sessionNum = 1;
  remoteShell = "rsh";
  agentPath = get_path_name("herda");

  for (auto& [option, value] : args.options) {
    switch (option) {
      case 'i': info_level = int(value); break;
      case 'c': configFile = static_cast<const char*>(value); haveConfigFile = true; break;
      case 'I': instanceFile = static_cast<const char*>(value); break;
      case 'g': globalConfig.AddVariable(static_cast<const char*>(value)); break;
      case 'f': fanOut = int(value); break;
      case 'n': launchLeafAgents = false; break;
      case 'a': agentId = int(value); break;
      case 'H': serverHost = static_cast<const char*>(value); break;
      case 'p': serverPort = int(value); break;
      case 'e': launchByExternal = true; break;
      // This value may be a number or the name of an environment variable that holds one, so
      // TaskId resolves it.
      case 't': taskId = TaskId(static_cast<const char*>(value)); break;
      case 'k': sessionKey = int(value); break;
      case 's': sessionNum = int(value); break;
      case 'r': remoteShell = static_cast<const char*>(value); break;
      default: break;
    }
  }
  // Built after the loop so that an 's' option counts. With the default session number 1 the path
  // is "/tmp/.herdsock.1".
  hostName = "/tmp/.herdsock." + itoa(sessionNum);
}

// Leading digits of the value, or of the environment variable it names.
int Agent::TaskId(const char* value) {
  // "12ab" gives 12. A value that does not begin with a digit, such as "MY_TASK", is looked up in
  // the environment, and an unset variable or one without leading digits gives 0.
  const char* text = value;
  if (!c_isdigit(static_cast<unsigned char>(*value))) {
    text = std::getenv(value);
    if (!text) return 0;
  }
  long id = 0;
  // The loop stops once the limit is reached, so id gets at most one digit past it, which a 64-bit
  // long holds. For "9999999999" it ends at 9999999999 and the return below cuts that to
  // 2147483647.
  for (; c_isdigit(static_cast<unsigned char>(*text)) && id < 2147483647; text++)
    id = id * 10 + (*text - '0');
  return id > 2147483647 ? 2147483647 : int(id);
}

// Runs the agent from its options to its exit status. GetArguments stays outside the try block, so
// an error it throws goes to the caller and not to ErrorPath, which needs state that is not set up
// yet.
int Agent::Initialize(Argument& args) {
  // The role first: an error in the other options ends a root with 1.
  for (auto& [option, value] : args.options)
    if (option == 'a') isRoot = int(value) == 0;
  GetArguments(args);
  isRoot = agentId == 0;
  // Set before the handlers are installed, so that no caught signal finds a null pointer.
  signalCatcher = this;
  InstallHandler(SIGINT);
  InstallHandler(SIGPIPE);
  listener = new Listener();
  try {
    if (agentId == 0) {
      // Set before the handler runs, because ErrorPath and the exit status below both decide by
      // agentType.
      agentType = AGENT_ROOT;
      RootHandler();
    } else {
      NRootHandler();
    }
  } catch (Error& error) {
    ErrorPath(error);
    // Only the root reports failure through its exit status. Any other agent returns 0, and its
    // error reaches the parent through ErrorPath if that connection is up.
    return agentType == AGENT_ROOT ? 1 : 0;
  }
  return 0;
}

// The error is logged first, so that a failing report cannot lose it; then
// it travels up the tree.
void Agent::ErrorPath(const Error& error) {
  // logFile is empty until NameLog has run, so an earlier error is shown without a file.
  if (!logFile.empty())
    error.Show(logFile.c_str(), true);
  else
    error.Show(true);
  if (agentType == AGENT_ROOT) {
    ToConsoles(-1, [&error](Stream& s) { s << MT_CLIENT_ERROR << error; });
  } else if (parentConnected) {
    // A parent that breaks during the report is ignored: the error is already logged and the agent
    // is about to end.
    try {
      parentServer << MT_CLIENT_ERROR << error << endl;
    } catch (BrokenConnection&) {
    }
  }
}

// Runs in signal context, where little is permitted, so it only sets a sig_atomic_t flag. On a
// leaf, WatchClients clears the flag and interrupts the clients.
void Agent::SignalHandler(int sig) {
  if (sig == SIGINT) interrupted = 1;
  // SIGPIPE: nothing; the write fails and its stream is broken.
}

// Needs the final agentId, sessionNum and sessionKey. Agent 3 in session 1 with key 42 logs to
// "/tmp/.herda.3.log.1.42" with the prefix "AGENT 3: ".
void Agent::NameLog() {
  logFile = "/tmp/.herda." + itoa(agentId) + ".log." + itoa(sessionNum) + "." + itoa(sessionKey);
  prefix = "AGENT " + itoa(agentId) + ": ";
  // This points into the storage of prefix, so prefix must not change or go away while info_prefix
  // is in use.
  info_prefix = prefix.c_str();
}

// Picks the handler from the agent's role and the identity of the stream. Until a role is set
// nothing is read. On a leaf, any stream but the parent's counts as a client; on the other agents,
// what remains is a child agent.
void Agent::OnData(Stream* stream) {
  if (agentType != AGENT_ROOT && agentType != AGENT_MIDDLE && agentType != AGENT_LEAF) return;
  if (agentType == AGENT_ROOT) {
    if (stream == &wakeStream) {
      TakeHandedOver();
      return;
    }
    for (auto& [id, console] : consoleMap)
      if (console == stream) {
        // The loop is left right after the call, so its iterator is not used again if the handler
        // changes consoleMap.
        ProcessConsoleCommand(stream);
        return;
      }
  }
  if (agentType != AGENT_ROOT && stream == &parentServer)
    ProcessParentCommand(stream);
  else if (agentType != AGENT_LEAF && stream == &childrenServer)
    ProcessChildConnection(stream);
  else if (agentType == AGENT_LEAF)
    ProcessClientOutput(stream);
  else
    ProcessChildMessage(stream);
}

// Looks for the owner of the stream among consoles, parent, child agents and clients, in that
// order, and undoes that connection. It does not take the stream out of the listener: Relay and
// FinishPendingLines do so before they call.
bool Agent::OnConnectionBroken(Stream* stream) {
  for (auto& [id, console] : consoleMap)
    if (console == stream) {
      ConsoleGone(id, stream);
      return true;
    }
  if (stream == &parentServer) {
    info(logFile.c_str(), 2, "Connection to the parent is broken\n");
    // The descriptors are untracked before Close, while the socket can still name them.
    fdTracker.Remove(parentServer.FdToRead());
    fdTracker.Remove(parentServer.FdToWrite());
    parentServer.Close();
    parentConnected = false;
    toQuit = true;
    return true;
  }
  for (auto it = agentMap.begin(); it != agentMap.end(); ++it) {
    if (it->second != stream) continue;
    const int childId = it->first;
    info(logFile.c_str(), 2, "Connection to agent %d is broken.\n", childId);
    stream->Close();
    // The stream is not deleted here because callers further up may still be using it.
    graveyard.push_back(stream);
    agentMap.erase(it);
    auto clients = tables.childrenGroupMap.find(childId);
    // A copy, so that the group passed to RemoveGroup does not depend on an entry of the tables
    // being changed.
    const Group lost = clients == tables.childrenGroupMap.end() ? Group() : clients->second;
    // A non-root agent that lost its last child skips this and quits. Its parent then removes the
    // whole subtree in this same branch when the connection ends.
    if (agentType == AGENT_ROOT || !agentMap.empty()) RemoveGroup(lost);
    if (agentMap.empty()) {
      info(logFile.c_str(), 2, "No child agents were connected any more.\n");
      toQuit = true;
    }
    return true;
  }
  for (auto& [id, client] : clientList) {
    if (client != stream) continue;
    // ClientLost erases the entry from clientList, so the loop must not continue after it.
    ClientLost(client);
    return true;
  }
  stream->Close();
  return true;
}

// An upward frame to the parent.  Its failure is the parent's loss, never
// that of the stream being handled.
void Agent::SendUp(const std::function<void(Stream&)>& payload) {
  // Does nothing at the root or once the parent is lost, so callers need not check. The payload
  // must leave out endl, which is added here to end the frame.
  if (agentType == AGENT_ROOT || !parentConnected) return;
  try {
    payload(parentServer);
    parentServer << endl;
  } catch (BrokenConnection&) {
    info(logFile.c_str(), 2, "Connection to the parent is broken\n");
    // Unlike OnConnectionBroken, this path must also remove the parent from the listener, since
    // the failure appeared in a write and not in the listener's dispatch.
    listener->Delete(&parentServer);
    fdTracker.Remove(parentServer.FdToRead());
    fdTracker.Remove(parentServer.FdToWrite());
    parentServer.Close();
    parentConnected = false;
    toQuit = true;
  }
}

// A child speaks only for the clients of its own subtree: a frame that
// names any other client ends the child's connection as a broken one.
void Agent::RefuseForeignClients(Stream* child, char type, const Group& named) {
  int childId = -1;
  for (auto& [id, stream] : agentMap)
    if (stream == child) childId = id;
  // What remains after the child's own clients are taken away is foreign. If a child holding 4 to
  // 7 names 6, 7 and 8, then 8 is left and the frame is refused. A child without a subtree entry
  // may name no client at all.
  Group outside = named;
  auto own = tables.subtreeGroupMap.find(childId);
  if (own != tables.subtreeGroupMap.end()) outside.Delete(own->second);
  if (outside.Empty()) return;
  info(logFile.c_str(), 0,
       "Agent %d sent a '%c' frame for clients %soutside its subtree; its connection is dropped.\n",
       childId, type, outside.GetStr().c_str());
  throw BrokenConnection();
}

void Agent::RefuseForeignClient(Stream* child, char type, ClientId id) {
  RefuseForeignClients(child, type, NamedClient(id));
}

// Upward frames from a child: recorded, merged and passed on.
void Agent::ProcessChildMessage(Stream* stream) {
  // Each known frame is read through its endl before it is checked or acted on, so a frame that is
  // then ignored leaves the stream at the start of the next one.
  char type;
  *stream >> type;
  switch (type) {
    case MT_CLIENT_BROKEN: {
      Group lost;
      *stream >> lost >> endl;
      RefuseForeignClients(stream, type, lost);
      RemoveGroup(lost);
      break;
    }
    case MT_CLIENT_DATA: {
      int consoleId;
      AggregatorList received;
      *stream >> consoleId >> received >> endl;
      // The ids of all the aggregators are collected first, so one foreign id refuses the frame
      // before any of its data is merged.
      Group named;
      Aggregator* entry;
      for (int i = 0; received.GetAggregator(i, &entry) == 0; i++)
        for (int id : entry->idlist) named.Add(NamedClient(id));
      RefuseForeignClients(stream, type, named);
      auto running = cmdMap.find(consoleId);
      // Output for a console with no running command here is dropped.
      if (running != cmdMap.end()) running->second->aggregatorList.InsertData(received);
      break;
    }
    case MT_CLIENT_ERROR: {
      Error error;
      *stream >> error >> endl;
      error.Show(logFile.c_str(), true);
      if (agentType == AGENT_ROOT)
        ToConsoles(-1, [&error](Stream& s) { s << MT_CLIENT_ERROR << error; });
      else
        SendUp([&error](Stream& s) { s << MT_CLIENT_ERROR << error; });
      break;
    }
    case MT_CLIENT_READY: {
      int clientId;
      *stream >> clientId >> endl;
      RefuseForeignClient(stream, type, clientId);
      info(logFile.c_str(), 2, "Received ready signal from client %d\n", clientId);
      tables.readyList[clientId] = true;
      if (agentType == AGENT_ROOT) break;
      // Passed up once: the loop leaves out those already sent for the
      // command that holds the client.
      for (auto& [consoleId, command] : cmdMap)
        if (CmdGroup(command).HasMember(clientId)) command->readySent.insert(clientId);
      SendUp([clientId](Stream& s) { s << MT_CLIENT_READY << clientId; });
      break;
    }
    case MT_CLIENT_START: {
      int clientId;
      *stream >> clientId >> endl;
      RefuseForeignClient(stream, type, clientId);
      info(logFile.c_str(), 2, "Received start signal from client %d\n", clientId);
      tables.startList[clientId] = true;
      break;
    }
    default:
      // Frames carry no length: the stream cannot be read past this one.
      throw BrokenConnection();
  }
}

// Downward frames: acted on here and passed on to the children.
void Agent::ProcessParentCommand(Stream* stream) {
  // Group name, console id and type come in the order in which AgentBroadcast and the payload
  // given to Relay write them.
  std::string groupName;
  int consoleId;
  char type;
  *stream >> groupName >> consoleId >> type;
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
      // A console whose command is already running sends further input for it, which goes straight
      // to the clients or children. Queued instead, it would wait behind the command that needs
      // it.
      if (cmdMap.count(consoleId)) {
        info(logFile.c_str(), 2, "This is a secondary prompt command.\n");
        if (agentType == AGENT_LEAF)
          ClientBroadcast(consoleId, groupName, type, text);
        else
          Relay(consoleId, groupName, [&](Stream& s) { s << type << text; });
        break;
      }
      // The queue owns the command, and the destructor deletes any left there or in cmdMap.
      cmdQueue.push_back(new ConsoleCmd{consoleId, type, groupName, text, 0, {}, {}});
      info(logFile.c_str(), 2, "Enque command '%s'\n", text.c_str());
      break;
    }
    case MT_GLOBAL_CONFIG:
      *stream >> globalConfig >> endl;
      info(logFile.c_str(), 2, "Got the client's configuration from my parent agent.\n");
      Relay(consoleId, groupName, [this](Stream& s) { s << MT_GLOBAL_CONFIG << globalConfig; });
      break;
    case MT_COMMAND_GROUP: {
      Group group;
      *stream >> group >> endl;
      SetGroup(consoleId, groupName, group);
      break;
    }
    case MT_COMMAND_INTERRUPT:
      *stream >> endl;
      if (!tables.FindGroup(consoleId, groupName)) break;
      info(logFile.c_str(), 2, "---- Received interrupt signal ----\n");
      if (agentType == AGENT_LEAF)
        InterruptClients(consoleId, groupName);
      else
        Relay(consoleId, groupName, [](Stream& s) { s << MT_COMMAND_INTERRUPT; });
      break;
    case MT_COMMAND_QUIT:
      *stream >> endl;
      // Passed on before toQuit is set, so the children are told to quit as well. Without
      // children, Relay returns at once.
      Relay(consoleId, groupName, [](Stream& s) { s << MT_COMMAND_QUIT; });
      toQuit = true;
      break;
    default:
      throw BrokenConnection();
  }
}

// Starts a frame that the caller must complete with type, body and endl. The targets are rebuilt
// from agentMap on each call, so lost children drop out. The stream is shared, so one frame must
// be finished before the next begins.
Stream& Agent::AgentBroadcast(int consoleId, const std::string& groupName) {
  agentBroadcast.clear();
  for (auto& [id, stream] : agentMap) agentBroadcast.insert(stream);
  agentBroadcast << groupName << consoleId;
  return agentBroadcast;
}

// One downward frame to every child; children whose write failed are lost,
// the others received the whole frame.
void Agent::Relay(int consoleId, const std::string& groupName,
                  const std::function<void(Stream&)>& payload) {
  if (agentMap.empty()) return;
  try {
    Stream& out = AgentBroadcast(consoleId, groupName);
    payload(out);
    out << endl;
  } catch (BrokenTargets& broken) {
    // The loop walks the exception's own list, so OnConnectionBroken can erase entries from
    // agentMap meanwhile.
    for (Stream* lost : broken.targets) {
      listener->Delete(lost);
      OnConnectionBroken(lost);
    }
  }
}
