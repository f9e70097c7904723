// The layout generator: tree shapes and agent ids for several host counts
// and fan-outs, the per-client leaves of -n, the instances file's errors,
// host names that must not reach a command line, and the printed layout.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "layoutgen.h"
#include "message.h"

namespace {

// The text as a file under /tmp that the generator reads by its path. The destructor unlinks it,
// so the object is declared before the generator that is given its path.
struct Instances {
  std::string path;
  explicit Instances(const std::string& text) {
    char name[] = "/tmp/herd-instances-XXXXXX";
    // mkstemp writes the real name over the X's in place, so the name is copied into path only
    // after this call.
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
    path = name;
  }
  ~Instances() { unlink(path.c_str()); }
};

// Names h0 … h9 and their aliases resolve; a.long names h0's machine.
struct FakeResolver {
  // Lookups per name. The tests pass the resolver with std::ref, so the counts land in this object
  // and not in a copy held by the generator.
  std::map<std::string, int> calls;
  std::string operator()(const char* name) {
    calls[name]++;
    std::string n = name;
    // The one alias: two names for one machine, so that grouping by the resolved name can be told
    // from grouping by the written one.
    if (n == "h0.long") return "h0";
    if (n.size() == 2 && n[0] == 'h' && isdigit(n[1])) return n;
    Error("no such host %s", name);
    return "";
  }
};

// An instances file with a comment line, the column names and one line per client. The directory
// number runs on across hosts: two hosts with two clients each give /w0 and /w1 on h0, /w2 and /w3
// on h1. The fake resolver knows one-digit names only, so n is at most 10.
std::string Hosts(int n, int clientsPerHost = 1) {
  std::string text = "# test hosts\nhost dir\n";
  int id = 0;
  for (int h = 0; h < n; h++)
    for (int c = 0; c < clientsPerHost; c++) text += "h" + std::to_string(h) + " /w" + std::to_string(id++) + "\n";
  return text;
}

// Pre-order "id@host" with the client ids of every node that lists clients.
std::string Describe(ConfigListLayout& layout, ConfigListLayout::Process* node) {
  const ConfigList& list = node->data;
  std::string s = list.at(0).at("agent_id") + "@" + list.at(0).at("host");
  // A node without an "id" runs no client: the root or a relay, shown without braces. Records that
  // share a node must also share its agent id, which the loop checks for each of them.
  if (list.at(0).count("id")) {
    s += "{";
    for (size_t i = 0; i < list.size(); i++) {
      EXPECT_EQ(list[i].at("agent_id"), list[0].at("agent_id"));
      s += (i ? " " : "") + list[i].at("id");
    }
    s += "}";
  }
  // Children follow their parent in brackets, so a root with two host agents reads "0@vm(1@h0{0}
  // 2@h1{1})".
  if (node->GetFirstChild()) {
    s += "(";
    for (auto* c = node->GetFirstChild(); c; c = c->GetNextSibling())
      s += (c == node->GetFirstChild() ? "" : " ") + Describe(layout, c);
    s += ")";
  }
  return s;
}
std::string Describe(ConfigListLayout& layout) { return Describe(layout, layout.begin().process); }

// The tree built from the text, in the notation of Describe. The client command names no %field,
// so any set of columns passes the check of the command line.
std::string Generate(const std::string& text, int fanOut, bool expand = false) {
  Instances file(text);
  Config global;
  global["client"] = "/bin/sh -i";
  FakeResolver resolver;
  LayoutGenerator gen(file.path.c_str(), fanOut, "vm", global, std::ref(resolver));
  if (expand) gen.ExpandLayout();
  return Describe(gen.GetLayout());
}

// The text of the error that building the generator raises.
std::string Failure(const std::string& text, int fanOut, const std::string& client = "/bin/sh") {
  // mkstemp picks another name in each run; the path in the message is replaced by FILE so that
  // the expected texts can be constant.
  Instances file(text);
  Config global;
  global["client"] = client;
  global["prefix"] = "p";
  FakeResolver resolver;
  try {
    LayoutGenerator gen(file.path.c_str(), fanOut, "vm", global, std::ref(resolver));
  } catch (Error& e) {
    std::string text = e.message;
    const size_t at = text.find(file.path);
    return at == std::string::npos ? text : text.replace(at, file.path.size(), "FILE");
  }
  return "no error";
}

}  // namespace

// Hosts are split into equal blocks with the remainder last, and a block of several hosts gets an
// agent on its first host. Ten hosts at fan-out 3 split 4, 4, 2, and the fours split again into
// pairs; seven split 3, 3, 1, where the single host h6 hangs directly below the root. Ids count in
// pre-order. The largest int as fan-out puts all hosts below the root, and no hosts leave the root
// alone.
TEST(LayoutGenerator, BalancedShapesAndIds) {
  struct Case {
    int hosts, fanOut;
    const char* tree;
  } cases[] = {
      {4, 2147483647, "0@vm(1@h0{0} 2@h1{1} 3@h2{2} 4@h3{3})"},
      {3, 3, "0@vm(1@h0{0} 2@h1{1} 3@h2{2})"},
      {4, 3, "0@vm(1@h0(2@h0{0} 3@h1{1}) 4@h2(5@h2{2} 6@h3{3}))"},
      {7, 3, "0@vm(1@h0(2@h0{0} 3@h1{1} 4@h2{2}) 5@h3(6@h3{3} 7@h4{4} 8@h5{5}) 9@h6{6})"},
      {10, 3,
       "0@vm(1@h0(2@h0(3@h0{0} 4@h1{1}) 5@h2(6@h2{2} 7@h3{3})) "
       "8@h4(9@h4(10@h4{4} 11@h5{5}) 12@h6(13@h6{6} 14@h7{7})) 15@h8(16@h8{8} 17@h9{9}))"},
      {3, 2, "0@vm(1@h0(2@h0{0} 3@h1{1}) 4@h2{2})"},
      {0, 3, "0@vm"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Generate(Hosts(c.hosts), c.fanOut), c.tree) << c.hosts << " hosts, fan-out " << c.fanOut;
}

TEST(LayoutGenerator, ClientsGroupByCanonicalHost) {
  // h0.long is h0: one host agent with both records; the client ids follow
  // the file.
  EXPECT_EQ(Generate("host\nh0\nh1\nh0.long\n", 2147483647), "0@vm(1@h0{0 2} 2@h1{1})");
}

// Only a host with several clients is split: agent 1 on h0 hands its two records to new leaves,
// while h1 keeps its single client. The new leaves are numbered after the existing agents, as 3
// and 4, so the ids 1 and 2 stay as they were.
TEST(LayoutGenerator, ExpandGivesEveryClientALeaf) {
  const std::string text = "host dir\nh0 a\nh0 b\nh1 c\n";
  EXPECT_EQ(Generate(text, 2147483647, true), "0@vm(1@h0(3@h0{0} 4@h0{1}) 2@h1{2})");
  Instances file(text);
  Config global;
  FakeResolver resolver;
  LayoutGenerator gen(file.path.c_str(), 2147483647, "vm", global, std::ref(resolver));
  gen.ExpandLayout();
  gen.ExpandLayout();  // a second call changes nothing
  EXPECT_EQ(Describe(gen.GetLayout()), "0@vm(1@h0(3@h0{0} 4@h0{1}) 2@h1{2})");
  EXPECT_EQ(gen.GetClientNum(), 3);
  // Still the two host agents: the leaves 3 and 4 that the expansion added are not counted.
  EXPECT_EQ(gen.GetAgentNum(), 2);
  EXPECT_EQ(resolver.calls["h0"], 1);  // one lookup per name
}

// The file has columns of its own named id and agent_id, holding x and y; the generator's numbers
// must replace them, since agents are addressed by these fields.
TEST(LayoutGenerator, GeneratedValuesOverrideColumns) {
  Instances file("host id agent_id\nh0 x y\n");
  Config global;
  FakeResolver resolver;
  LayoutGenerator gen(file.path.c_str(), 5, "vm", global, std::ref(resolver));
  auto leaf = gen.GetLayout().begin();
  // The iterator starts at the root, and one step leads to the first host agent.
  ++leaf;
  EXPECT_EQ(leaf->at(0).at("id"), "0");
  EXPECT_EQ(leaf->at(0).at("agent_id"), "1");
}

TEST(LayoutGenerator, WholeLinesWhateverTheirLength) {
  // A long comment adds no client, a long data line adds one.
  const std::string comment = "#" + std::string(299, 'x') + "\n";
  // Both lines are longer than 256 characters. If a line were taken in pieces, the tail of the
  // comment would carry no '#' and would count as data, and the field would come back cut.
  const std::string field(290, 'd');
  EXPECT_EQ(Generate("host dir\n" + comment + "h0 " + field + "\n", 4), "0@vm(1@h0{0})");
  Instances file("host dir\n" + comment + "h0 " + field + "\n");
  Config global;
  FakeResolver resolver;
  LayoutGenerator gen(file.path.c_str(), 4, "vm", global, std::ref(resolver));
  auto leaf = gen.GetLayout().begin();
  ++leaf;
  EXPECT_EQ(leaf->at(0).at("dir"), field);
  EXPECT_EQ(gen.GetClientNum(), 1);
}

// One row for each way the input can be refused. A fan-out of 1 gets the same error as 0 and -3.
// The line with a wrong field count is quoted with its leading blanks, and a last line without a
// newline is checked like the others. A '%' word in the client command must name a column, and the
// value of a column used there must not start with '-'.
TEST(LayoutGenerator, Errors) {
  struct Case {
    std::string text;
    int fanOut;
    std::string client;
    std::string message;
  } cases[] = {
      {Hosts(2), 0, "/bin/sh", "5270-119  Fanout factor must be greater than 0.\n"},
      {Hosts(2), 1, "/bin/sh", "5270-119  Fanout factor must be greater than 0.\n"},
      {Hosts(2), -3, "/bin/sh", "5270-119  Fanout factor must be greater than 0.\n"},
      {"dir user\n", 2, "/bin/sh",
       "5270-112  A 'host' field must be defined in the instance file 'FILE'.\n"},
      {"host dir\nh0 a\n  h1 b c\n", 2, "/bin/sh",
       "5270-113  Wrong number of fields in the instance file at the following line:\n"
       "  h1 b c\n2 fields required but 3 presented.\n"},
      {"host dir\nh0 a\nh1", 2, "/bin/sh",
       "5270-113  Wrong number of fields in the instance file at the following line:\n"
       "h1\n2 fields required but 1 presented.\n"},
      {"host dir\nh0 a\n", 2, "run %dir %nothing",
       "5270-114  Bad client command line: run %dir %nothing.\n"},
      {"host\n-oProxyCommand=x\n", 2, "/bin/sh",
       "5270-115  Host '-oProxyCommand=x' is listed in the instance file 'FILE' but could not be "
       "resolved.\n"},
      {"host dir\nh0 /w\nh1 -rf\n", 2, "run %dir",
       "The value '-rf' of the field 'dir' in the instance file 'FILE' starts with '-'.\n"},
      {"host\nh0\nnowhere\n", 2, "/bin/sh",
       "5270-115  Host 'nowhere' is listed in the instance file 'FILE' but could not be resolved.\n"},
      {"host\nh0\x01x\n", 2, "/bin/sh",
       "5270-115  Host 'h0\x01x' is listed in the instance file 'FILE' but could not be resolved.\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Failure(c.text, c.fanOut, c.client), c.message) << c.text;

  // No resolver is passed here, so the constructor's default argument is used.
  Config global;
  try {
    LayoutGenerator gen("/nonexistent/instances", 2, "vm", global);
    ADD_FAILURE() << "no error";
  } catch (Error& e) {
    EXPECT_STREQ(e.message, "5270-110  Cannot find instance file '/nonexistent/instances'.\n");
  }
}

TEST(LayoutGenerator, PrintLayoutIndentsByDepth) {
  Instances file("host dir\nh0 /w\n");
  Config global;
  FakeResolver resolver;
  LayoutGenerator gen(file.path.c_str(), 2147483647, "vm", global, std::ref(resolver));
  char log[] = "/tmp/herd-printlayout-XXXXXX";
  int fd = mkstemp(log);
  close(fd);
  unlink(log);  // the log is created by its first line
  // info_level is global to the test program; it is put back after the two calls so that later
  // tests print as before.
  const int savedLevel = info_level;
  info_level = 2;
  PrintLayout(gen.GetLayout(), log);
  info_level = 1;
  PrintLayout(gen.GetLayout(), log);  // nothing below level 2
  info_level = savedLevel;
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(log);
  // Four blanks per level, the fields in alphabetical order and a blank line after each node. The
  // text holds the layout once, which also shows that the call at level 1 added nothing.
  EXPECT_EQ(text,
            "agent_id = 0\nhost = vm\n\n"
            "    agent_id = 1\n    dir = /w\n    host = h0\n    id = 0\n\n");
}
