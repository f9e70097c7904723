/*
 * Works out which clients lie below this agent and takes lost ones out of the tables again.
 * InitGroupMap must run first, because Clients() feeds both the "all" group made by SetAllGroup
 * and the flags set by InitStateList. SetGroup later cuts a console's groups down to its "all",
 * and RemoveGroup tells the agent whether it still has work.
 */
#include "client_tables.h"

#include "message.h"
#include "tools.h"

ClientId ClientTables::IdOf(const Config& config) {
  auto it = config.find("id");
  if (it == config.end()) return 0;
  long id = 0;
  // Reading stops at the first character that is not a digit, so "12ab" gives 12 and "ab" gives 0.
  for (char c : it->second) {
    if (!c_isdigit(static_cast<unsigned char>(c)) || id > 214748364) break;
    id = id * 10 + (c - '0');
  }
  return int(id);
}

// The heading with the agent's prefix, then "[ 0 1 2 ]" on a line of its
// own without it: one write, so that a line of another thread cannot come
// between them, and the shared prefix is left alone.
void ClientTables::LogIds(const std::string& heading, const Group& group) const {
  std::string text = heading + "[ ";
  for (ClientId id : group) text += itoa(id) + " ";
  info(logFile.c_str(), 2, "%s]\n", text.c_str());
}

void ClientTables::InitGroupMap(Role r, ConfigListLayout& layout, const std::string& log) {
  role = r;
  logFile = log;
  auto top = layout.begin();
  if (top.num_of_children() == 0) {
    for (const Config& client : *top) ownClients.Add(IdOf(client));
  }
  for (auto child = layout.begin(top); child != layout.end(top); ++child) {
    if (child->empty()) continue;
    auto idEntry = child->at(0).find("agent_id");
    int childId = idEntry == child->at(0).end() ? 0 : std::atoi(idEntry->second.c_str());
    Group& clients = childrenGroupMap[childId];
    ConfigListLayout subtree(child);
    // Only nodes without children carry clients; the host or relay entries above them have no
    // client id and are passed over.
    for (auto node = subtree.begin(); node != subtree.end(); ++node) {
      if (node.num_of_children() != 0) continue;
      for (const Config& client : *node) clients.Add(IdOf(client));
    }
  }
  subtreeGroupMap = childrenGroupMap;
  for (auto& [childId, clients] : childrenGroupMap) {
    LogIds("Agent " + itoa(childId) + " has the following clients:\n", clients);
  }
}

Group ClientTables::Clients() const {
  if (role == LEAF) return ownClients;
  Group all;
  for (auto& [childId, clients] : childrenGroupMap) all.Add(clients);
  return all;
}

void ClientTables::SetAllGroup(int consoleId) {
  // An existing list is kept, since it may already hold groups the console has defined.
  if (groupListMap.count(consoleId)) return;
  Group& all = groupListMap[consoleId]["all"];
  all = Clients();
  LogIds("Console " + itoa(consoleId) + " has the following clients in 'all' group:\n", all);
}

void ClientTables::InitStateList() {
  for (ClientId id : Clients()) {
    startList[id] = true;
    readyList[id] = true;
  }
}

bool ClientTables::SetGroup(int consoleId, const std::string& name, const Group& group,
                            Group& mine) {
  GroupList& list = groupListMap[consoleId];
  // A copy, because `name` may itself be "all" and the entry is then changed below.
  const Group all = list["all"];
  // `mine` is emptied before `group` is read, so the two must not be the same object. With "all" =
  // {0, 1, 2} and a group {2, 5}, `mine` becomes {2}.
  mine.Clear();
  for (ClientId id : group)
    if (all.HasMember(id)) mine.Add(id);
  auto found = list.find(name);
  if (found != list.end() && found->second == mine) return false;
  // An unknown name without clients of this agent changes nothing, whereas an emptied known group
  // is erased and reported as a change.
  if (found == list.end() && mine.Empty()) return false;
  if (mine.Empty())
    list.erase(name);
  else
    list[name] = mine;
  return true;
}

ClientTables::Loss ClientTables::RemoveGroup(const Group& lost) {
  if (lost.Empty()) return NOTHING;
  LogIds("The following clients were broken:\n", lost);
  ownClients.Delete(lost);
  for (auto it = childrenGroupMap.begin(); it != childrenGroupMap.end();) {
    it->second.Delete(lost);
    it = it->second.Empty() ? childrenGroupMap.erase(it) : std::next(it);
  }
  for (auto console = groupListMap.begin(); console != groupListMap.end();) {
    GroupList& list = console->second;
    for (auto g = list.begin(); g != list.end();) {
      g->second.Delete(lost);
      g = g->second.Empty() ? list.erase(g) : std::next(g);
    }
    console = list.empty() ? groupListMap.erase(console) : std::next(console);
  }
  // The verdict rests on the console lists, not on the client tables: without a list from
  // SetAllGroup, a loss of any client would count as ALL_LOST.
  if (!groupListMap.empty()) {
    if (role == ROOT) {
      info(logFile.c_str(), 2, "Notify all consoles that the above clients were broken.\n");
      // Lost clients count as ready, so that they cannot hold back an AllSet over a group that
      // still names them.
      for (ClientId id : lost) readyList[id] = true;
    } else {
      info(logFile.c_str(), 2, "Notify my parent that the above clients were broken.\n");
    }
    return REPORT;
  }
  info(logFile.c_str(), 2, "All clients of mine were broken.\n");
  if (role == ROOT)
    info(logFile.c_str(), 2, "Notify all consoles that the above clients were broken.\n");
  return ALL_LOST;
}

Group* ClientTables::FindGroup(int consoleId, const std::string& name) {
  // Uses find rather than [], which would add an empty list for an unknown console and so mislead
  // the emptiness test in RemoveGroup.
  auto list = groupListMap.find(consoleId);
  return list == groupListMap.end() ? nullptr : list->second.FindGroup(name);
}

bool ClientTables::AllSet(std::map<int, bool>& flags, const Group& group) {
  // An empty group gives true; an id without a flag is added as false.
  for (ClientId id : group)
    if (!flags[id]) return false;
  return true;
}

void ClientTables::SetAll(std::map<int, bool>& flags, const Group& group, bool value) {
  for (ClientId id : group) flags[id] = value;
}
