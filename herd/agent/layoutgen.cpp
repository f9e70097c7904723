/*
 * Turns the instances file into the agent tree. ReadInstances groups the clients by canonical host
 * and numbers the hosts in order of first appearance; GetBalancedLayout then splits that range of
 * numbers among agents, and GetAgentConfigList fills each node and gives out the agent ids. The
 * ids come from one shared counter, so the order in which nodes are made decides them.
 * ExpandLayout is a separate, later step that goes on from the same counter.
 */
#include "layoutgen.h"

#include <cstdio>
#include <cstring>

#include "message.h"
#include "tools.h"

namespace {

// A host name that would become an option of the remote shell, or hold
// characters that change the words of its command line, is refused.
bool IsSafeHostText(const std::string& host) {
  if (host.empty() || host[0] == '-') return false;
  // The unsigned type keeps bytes from 0x80 up from turning negative and being refused as control
  // characters.
  for (unsigned char c : host)
    if (c <= ' ' || c == 0x7f) return false;
  return true;
}

// One line of the file, whatever its length, with its line end.
bool ReadWholeLine(FILE* file, std::string& line) {
  line.clear();
  int c;
  while ((c = std::getc(file)) != EOF) {
    line.push_back(char(c));
    if (c == '\n') break;
  }
  // A last line without a newline still counts; false means the end was reached with nothing read.
  return !line.empty();
}

}  // namespace

LayoutGenerator::LayoutGenerator(const char* _instanceFile, int _fanOut, const char* _serverHost,
                                 Config& globalConfig)
    : LayoutGenerator(_instanceFile, _fanOut, _serverHost, globalConfig,
                      [](const char* name) { return get_hostname(name); }) {}

LayoutGenerator::LayoutGenerator(const char* _instanceFile, int _fanOut, const char* _serverHost,
                                 Config& globalConfig, Resolver _resolve)
    : instanceFile(_instanceFile), fanOut(_fanOut), serverHost(_serverHost),
      resolve(std::move(_resolve)), agentId(0), numClients(0), numAgents(0) {
  // With a fan-out of 1 the step in GetBalancedLayout would equal the whole range, and it would
  // call itself on the same range without end.
  if (fanOut < MIN_FANOUT) Error(119);
  ReadInstances(globalConfig);
  // With no hosts the range is 0 to -1, and the tree is the root alone.
  layout = GetBalancedLayout(0, numAgents - 1);
}

void LayoutGenerator::ReadInstances(Config& globalConfig) {
  FILE* file = std::fopen(instanceFile.c_str(), "re");
  if (!file) Error(110, instanceFile.c_str());
  std::vector<std::string> columns;
  bool haveColumns = false;
  std::string line;
  try {
    while (ReadWholeLine(file, line)) {
      size_t start = 0;
      while (start < line.size() && c_isspace(line[start])) start++;
      if (start == line.size() || line[start] == '#') continue;
      Split split(line.substr(start), " \t", true);
      std::vector<std::string> fields(split.begin(), split.end());
      // The first line that is neither blank nor a comment names the columns; "host" must be among
      // them, as AddClient groups by it.
      if (!haveColumns) {
        bool hasHost = false;
        for (auto& name : fields) hasHost = hasHost || name == "host";
        if (!hasHost) Error(112, instanceFile.c_str());
        columns = fields;
        haveColumns = true;
        continue;
      }
      AddClient(line, columns, fields, globalConfig);
    }
  } catch (...) {
    // Error is thrown, so the file has to be closed here before the exception travels on.
    std::fclose(file);
    throw;
  }
  std::fclose(file);
}

void LayoutGenerator::AddClient(const std::string& line, std::vector<std::string>& columns,
                                std::vector<std::string>& fields, Config& globalConfig) {
  if (fields.size() != columns.size()) {
    std::string shown = line;
    if (shown.empty() || shown.back() != '\n') shown += '\n';
    Error(113, shown.c_str(), int(columns.size()), int(fields.size()));
  }
  // Any column may be substituted into the client's or the interrupt
  // command: none may start an option there.
  for (size_t i = 0; i < columns.size(); i++)
    if (columns[i] != "host" && fields[i][0] == '-')
      Error("The value '%s' of the field '%s' in the instance file '%s' starts with '-'.\n",
            fields[i].c_str(), columns[i].c_str(), instanceFile.c_str());
  Config client;
  for (size_t i = 0; i < columns.size(); i++) client[columns[i]] = fields[i];
  // Set after the columns are copied, so it replaces the value of a column called "id". Ids count
  // from 0 in file order.
  client["id"] = itoa(numClients);
  const std::string canonical = CanonicalHost(client["host"]);
  ConfigList& list = configListMap[canonical];
  // An empty list means a host not seen before, which gets the next index. Two spellings with one
  // canonical name share an entry.
  if (list.empty()) indexMap[numAgents++] = canonical;
  list.push_back(client);
  numClients++;
  if (numClients == 1) {
    Config copy = client;
    // insert leaves existing keys alone, so the client's own columns win over the global settings.
    // The command is tried on the first client only, to report a bad one early.
    copy.insert(globalConfig.begin(), globalConfig.end());
    std::string command = copy["client"];
    if (!copy.ParseCommand(command)) Error(114, copy["client"].c_str());
  }
}

std::string LayoutGenerator::CanonicalHost(const std::string& host) {
  auto known = resolved.find(host);
  if (known != resolved.end()) return known->second;
  if (!IsSafeHostText(host)) Error(115, host.c_str(), instanceFile.c_str());
  std::string canonical;
  try {
    canonical = resolve(host.c_str());
  } catch (Error&) {
    Error(115, host.c_str(), instanceFile.c_str());
  }
  // Only successful lookups are remembered; a failure has already left through Error.
  resolved[host] = canonical;
  return canonical;
}

ConfigList LayoutGenerator::GetAgentConfigList(bool isLeaf, int index) {
  ConfigList list;
  // The first call makes the root, recognised by the counter still being 0, so the tree must be
  // built from its top down.
  if (!isLeaf && agentId == 0) {
    Config root;
    root["host"] = serverHost;
    root["agent_id"] = itoa(0);
    list.push_back(root);
  } else {
    const ConfigList& clients = configListMap[indexMap[index]];
    if (isLeaf) {
      list = clients;
      for (auto& client : list) client["agent_id"] = itoa(agentId);
    } else {
      Config relay;
      // The relay runs on the first host of its range, under the name the file gave rather than
      // the canonical one.
      relay["host"] = clients.front().at("host");
      relay["agent_id"] = itoa(agentId);
      list.push_back(relay);
    }
  }
  agentId++;
  return list;
}

ConfigListLayout LayoutGenerator::GetBalancedLayout(int from, int to) {
  typedef ConfigListLayout::pre_order_iterator Iter;
  ConfigListLayout tree;
  Iter top = tree.set_head(GetAgentConfigList(false, from));
  const int n = to - from + 1;
  if (n <= fanOut) {
    for (int i = from; i <= to; i++) tree.append_child(top, GetAgentConfigList(true, i));
    return tree;
  }
  // Rounded up, so that at most fanOut groups result. With 7 hosts and a fan-out of 3 the step is
  // 3: two relays with three hosts each, and the seventh host directly below the top.
  const int step = n / fanOut + (n % fanOut != 0 ? 1 : 0);
  for (int i = from; i <= to; i += step) {
    const int last = std::min(i + step - 1, to);
    // Groups too large for one relay are split again: 10 hosts with a fan-out of 3 give a step of
    // 4, so hosts 0 to 3 become a subtree with relays of its own.
    if (step > fanOut) {
      ConfigListLayout sub = GetBalancedLayout(i, last);
      tree.replace(tree.append_child(top), sub.begin());
    } else if (i == to) {
      tree.append_child(top, GetAgentConfigList(true, i));
    } else {
      Iter relay = tree.append_child(top, GetAgentConfigList(false, i));
      for (int j = i; j <= last; j++) tree.append_child(relay, GetAgentConfigList(true, j));
    }
    if (last == to) break;  // keeps i from passing INT_MAX
  }
  return tree;
}

void LayoutGenerator::ExpandLayout() {
  typedef ConfigListLayout::pre_order_iterator Iter;
  Iter it = layout.begin();
  while (it != layout.end()) {
    if (it.process->GetFirstChild()) {
      ++it;
      continue;
    }
    // The successor is taken before leaves are added below `it`, so the walk does not visit the
    // new ones.
    Iter next = it;
    ++next;
    if (it->size() > 1) {
      // A copy, since the node's own list is replaced by the host entry before the clients are
      // handed out.
      ConfigList clients = *it;
      Config host;
      host["host"] = clients.front()["host"];
      host["agent_id"] = clients.front()["agent_id"];
      *it = ConfigList{host};
      for (auto& client : clients) {
        // The host's agent keeps its id and the new leaves continue the count: with 5 as the next
        // id, two clients get 5 and 6.
        client["agent_id"] = itoa(agentId++);
        layout.append_child(it, ConfigList{client});
      }
    }
    it = next;
  }
}

namespace {

void PrintLayoutTo(ConfigListLayout& layout, const char* logFile) {
  for (auto it = layout.begin(); it != layout.end(); ++it) {
    std::string indent(4 * layout.depth(it), ' ');
    for (auto& config : *it)
      for (auto& [name, value] : config) {
        if (logFile)
          info(logFile, 2, "%s%s = %s\n", indent.c_str(), name.c_str(), value.c_str());
        else
          info(2, "%s%s = %s\n", indent.c_str(), name.c_str(), value.c_str());
      }
    if (logFile)
      info(logFile, 2, "\n");
    else
      info(2, "\n");
  }
}

}  // namespace

void PrintLayout(ConfigListLayout& layout, const char* logFile) { PrintLayoutTo(layout, logFile); }

void PrintLayout(ConfigListLayout& layout) { PrintLayoutTo(layout, nullptr); }
