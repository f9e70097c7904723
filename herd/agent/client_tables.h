// The four tables an agent keeps about the clients below it: the clients
// of each child agent, each console's groups cut down to this agent's
// clients, and every client's start and ready flags.
#ifndef HERD_CLIENT_TABLES_H
#define HERD_CLIENT_TABLES_H

#include <map>
#include <string>

#include "group.h"
#include "layoutgen.h"

class ClientTables {
 public:
  enum Role { ROOT, MIDDLE, LEAF };
  // What a loss means for the agent.
  enum Loss {
    NOTHING,    // no client was named
    REPORT,     // clients are left: report the lost ones
    ALL_LOST    // no client is left: the agent ends
  };

  // The clients' number from a configuration's "id" (0 without digits).
  static ClientId IdOf(const Config& config);

  // Fills childrenGroupMap from the layout (whose top node is this agent's).
  void InitGroupMap(Role role, ConfigListLayout& layout, const std::string& log);
  // The console's list with its group "all", made on first sight.
  void SetAllGroup(int consoleId);
  void InitStateList();
  // Stores the console's group as far as it holds this agent's clients;
  // false when nothing changed.  `mine` is the share to pass down.
  bool SetGroup(int consoleId, const std::string& name, const Group& group, Group& mine);
  Loss RemoveGroup(const Group& lost);

  // The group of that name in the console's list, or null.
  Group* FindGroup(int consoleId, const std::string& name);
  // The agent's clients of the moment.
  Group Clients() const;
  // The flags of every client of the group.
  bool AllSet(std::map<int, bool>& flags, const Group& group);
  void SetAll(std::map<int, bool>& flags, const Group& group, bool value);

  std::map<int, Group> childrenGroupMap;
  // The clients of each child's subtree as the layout gave them; losses
  // leave it alone, so that a child's last frames about a lost client
  // still count as its own.
  std::map<int, Group> subtreeGroupMap;
  std::map<int, GroupList> groupListMap;
  std::map<int, bool> startList;
  std::map<int, bool> readyList;

 private:
  void LogIds(const std::string& heading, const Group& group) const;

  Role role = LEAF;
  std::string logFile;
  Group ownClients;  // a leaf's clients from its node, less those lost
};

#endif
