// Builds the agent tree from the instances file: one host agent per host
// with that host's clients, relay agents above groups of hosts when there
// are more hosts than the fan-out allows below one agent, and with -n one
// leaf agent per client.
#ifndef HERD_LAYOUTGEN_H
#define HERD_LAYOUTGEN_H

#include <functional>
#include <map>
#include <string>

#include "config.h"
#include "layout.h"

typedef Layout<ConfigList> ConfigListLayout;

class LayoutGenerator {
 public:
  // The canonical name of a host; raises an Error when it has none.
  typedef std::function<std::string(const char*)> Resolver;

  // The smallest fan-out with which the tree can be built.
  static const int MIN_FANOUT = 2;

  LayoutGenerator(const char* _instanceFile, int _fanOut, const char* _serverHost,
                  Config& globalConfig);
  // The same with the host names canonicalised by `resolve`.
  LayoutGenerator(const char* _instanceFile, int _fanOut, const char* _serverHost,
                  Config& globalConfig, Resolver resolve);

  ConfigListLayout& GetLayout() { return layout; }
  int GetClientNum() const { return numClients; }
  int GetAgentNum() const { return numAgents; }
  // Gives every client of a host with several clients a leaf agent of its
  // own below that host's agent.
  void ExpandLayout();

 private:
  void ReadInstances(Config& globalConfig);
  void AddClient(const std::string& line, std::vector<std::string>& columns,
                 std::vector<std::string>& fields, Config& globalConfig);
  std::string CanonicalHost(const std::string& host);
  ConfigList GetAgentConfigList(bool isLeaf, int index);
  ConfigListLayout GetBalancedLayout(int from, int to);

  std::string instanceFile;
  int fanOut;
  std::string serverHost;
  ConfigListLayout layout;
  std::map<std::string, ConfigList> configListMap;
  std::map<int, std::string> indexMap;
  std::map<std::string, std::string> resolved;  // one lookup per name
  Resolver resolve;
  int agentId;
  int numClients;
  int numAgents;
};

// Writes the layout, one "name = value" line per variable indented by four
// blanks per level, at level 2: to the log file, or without one through the
// levelled output.
void PrintLayout(ConfigListLayout& layout, const char* logFile);
void PrintLayout(ConfigListLayout& layout);

#endif
