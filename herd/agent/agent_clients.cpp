// A leaf agent's clients: started on first use, written to, interrupted,
// read, and watched until they end.
#include <poll.h>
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

// A client's own variables for a command line run by the system shell:
// each value is one literal word, except the process ids, which may stand
// for several words.
Config QuotedForShell(const Config& own) {
  Config quoted = own;
  for (auto& [name, value] : quoted)
    if (name != "client_pid" && name != "child_pid") value = Agent::ShellQuote(value);
  return quoted;
}

}  // namespace

// The client's variables by its "id", whatever losses did to the groups.
Config* Agent::ClientConfig(ClientId clientId) {
  for (Config& config : clientConfig)
    if (ClientTables::IdOf(config) == clientId) return &config;
  return nullptr;
}

void Agent::RunClient(ClientId clientId) { RunClients({clientId}); }

// Starts the clients and waits for their first prompts together.
void Agent::RunClients(const std::vector<ClientId>& ids) {
  std::vector<Client*> starting;
  for (ClientId id : ids) {
    Config* own = ClientConfig(id);
    Config built = own ? *own : Config();
    for (auto& [name, value] : globalConfig) built.emplace(name, value);
    if (info_level > 1) built.Show(logFile.c_str(), 2);
    Client* client = new Client(id, built, logFile);
    clientList[id] = client;
    if (client->FdToRead() >= 0) listener->Add(client, this);
    if (own && client->GetClientPid() > 0) (*own)["client_pid"] = itoa(client->GetClientPid());
    starting.push_back(client);
  }
  AwaitFirstPrompts(starting);
}

// A client's start-up output joins every running command; each client that
// reaches its prompt sends every running command's list up.
void Agent::AwaitFirstPrompts(std::vector<Client*> starting) {
  const double limit = microseconds() + double(agentWaits.firstPromptSeconds) * 1000000.0;
  while (!starting.empty()) {
    for (auto it = starting.begin(); it != starting.end();) {
      Client* client = *it;
      try {
        std::string text;
        while (!client->IsReady() && client->ReadPiece(text))
          if (!text.empty())
            for (auto& [consoleId, command] : cmdMap)
              command->aggregatorList.InsertData(client->GetId(), text.c_str());
      } catch (BrokenConnection&) {
        Error(141, client->GetCommand().c_str());
      }
      if (!client->IsReady()) {
        ++it;
        continue;
      }
      for (auto& [consoleId, command] : cmdMap) {
        int id = consoleId;
        AggregatorList& list = command->aggregatorList;
        SendUp([&](Stream& s) { s << MT_CLIENT_DATA << id << list; });
        list.FreeData();
      }
      it = starting.erase(it);
    }
    if (starting.empty()) break;
    double now = microseconds();
    if (now > limit) Error(142, starting.front()->GetPrompt().c_str());
    double wake = limit;
    std::vector<struct pollfd> fds;
    for (Client* client : starting) {
      fds.push_back({client->FdToRead(), POLLIN, 0});
      if (client->LineDeadline() > 0) wake = std::min(wake, client->LineDeadline());
    }
    poll(fds.data(), fds.size(), int(std::max(0.0, wake - now) / 1000) + 1);
  }
}

void Agent::ClientBroadcast(int consoleId, const std::string& groupName, char type,
                            const std::string& commandLine) {
  Group* found = tables.FindGroup(consoleId, groupName);
  if (!found) return;
  const Group group = *found;
  if (type != MT_COMMAND_HELP) {
    std::vector<ClientId> absent;
    for (ClientId id : group)
      if (!clientList.count(id)) absent.push_back(id);
    if (!absent.empty()) RunClients(absent);
  }
  for (ClientId id : group) {
    if (!clientList.count(id)) RunClient(id);
    Client* client = clientList[id];
    if (!client) continue;
    std::string text;
    if (type == MT_COMMAND_HELP) {
      text = "help " + commandLine + "\n";
    } else if (type == MT_COMMAND_ENTER) {
      auto key = globalConfig.find("key_enter");
      text = (key == globalConfig.end() ? std::string() : key->second) + "\n";
    } else {
      text = commandLine + "\n";
      globalConfig.ParseCommand(text);
      if (Config* own = ClientConfig(id)) own->ParseCommand(text);
    }
    try {
      client->Write(text.data(), int(text.size()));
    } catch (BrokenConnection&) {
      // Its input is gone; the end of its output reports the loss.
      continue;
    }
    info(logFile.c_str(), 2, "Send start signal of client %d\n", id);
    tables.startList[id] = true;
    if (type == MT_COMMAND_HELP) break;
  }
}

void Agent::InterruptClients(int consoleId, const std::string& groupName) {
  Group* found = tables.FindGroup(consoleId, groupName);
  if (!found) return;
  const Group group = *found;
  for (ClientId id : group) {
    auto entry = clientList.find(id);
    if (entry == clientList.end() || !entry->second) continue;
    auto configured = globalConfig.find("interrupt_command");
    std::string command = configured == globalConfig.end() ? "" : configured->second;
    globalConfig.ParseCommand(command);
    if (Config* own = ClientConfig(id)) {
      Config quoted = QuotedForShell(*own);
      quoted.ParseCommand(command);
    }
    info(logFile.c_str(), 2, "%d : %s\n", id, command.c_str());
    entry->second->Interrupt(command);
  }
}

// The first running command whose group holds the client takes the text.
void Agent::TakeClientOutput(Client* client, const std::string& text) {
  if (text.empty()) return;
  for (auto& [consoleId, command] : cmdMap) {
    if (!CmdGroup(command).HasMember(client->GetId())) continue;
    command->aggregatorList.InsertData(client->GetId(), text.c_str());
    return;
  }
}

void Agent::ProcessClientOutput(Stream* stream) {
  Client* client = static_cast<Client*>(stream);
  std::string text;
  while (client->ReadPiece(text)) TakeClientOutput(client, text);
  if (client->IsReady() && !tables.readyList[client->GetId()]) {
    info(logFile.c_str(), 2, "Send ready signal of client %d\n", client->GetId());
    tables.readyList[client->GetId()] = true;
  }
}

// Lines that stopped without a newline are complete once their wait is over.
void Agent::FinishPendingLines() {
  const double now = microseconds();
  std::vector<Client*> due;
  for (auto& [id, client] : clientList)
    if (client && client->LineDeadline() > 0 && client->LineDeadline() <= now) due.push_back(client);
  for (Client* client : due) {
    try {
      ProcessClientOutput(client);
    } catch (BrokenConnection&) {
      listener->Delete(client);
      OnConnectionBroken(client);
    }
  }
}

// The end of a client's output: the client leaves the tables; its process
// is kept until it is reaped, and killed at the end if it still runs.
void Agent::ClientLost(Client* client) {
  const ClientId id = client->GetId();
  info(logFile.c_str(), 2, "Connection to client %d is broken.\n", id);
  client->Close();
  clientList.erase(id);
  closedClients.push_back(client);
  if (!clientList.empty()) {
    RemoveGroup(Group(id));
  } else {
    info(logFile.c_str(), 2, "No clients were connected any more.\n");
    toQuit = true;
  }
}

// A leaf's watch over its clients, once a pass.
void Agent::WatchClients() {
  if (interrupted) {
    interrupted = 0;
    InterruptClients(0, "all");
  }
  for (auto it = closedClients.begin(); it != closedClients.end();) {
    if ((*it)->Exists()) {
      ++it;
      continue;
    }
    delete *it;
    it = closedClients.erase(it);
  }
  if (clientList.empty()) return;
  bool anyLeft = false;
  for (auto& [id, client] : clientList) {
    if (!client) continue;
    if (client->Exists()) {
      anyLeft = true;
      continue;
    }
    // What it wrote before it ended still counts.
    try {
      ProcessClientOutput(client);
    } catch (BrokenConnection&) {
    }
    listener->Delete(client);
    client->Close();
    Client* ended = client;
    client = nullptr;
    RemoveGroup(Group(id));
    delete ended;
  }
  if (!anyLeft) {
    info(logFile.c_str(), 2, "All clients of mine were terminated.\n");
    toQuit = true;
  }
}

void Agent::EndClients() {
  info(logFile.c_str(), 2, "Waiting for all clients to terminate ...\n");
  std::vector<Client*> all = closedClients;
  for (auto& [id, client] : clientList)
    if (client) all.push_back(client);
  for (Client* client : all) {
    client->Kill();
    while (client->Exists()) usleep(10000);
  }
  for (auto& [id, client] : clientList) {
    if (!client) continue;
    listener->Delete(client);
    client->Close();
    delete client;
    client = nullptr;
  }
  for (Client* client : closedClients) delete client;
  closedClients.clear();
  info(logFile.c_str(), 2, "All clients were terminated.\n");
}
