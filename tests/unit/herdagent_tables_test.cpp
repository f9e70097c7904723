// Client groups and flags of an agent: each child's clients, every
// console's groups cut down to the agent's share, and losses.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client_tables.h"
#include "message.h"

namespace {

ConfigList Clients(int agentId, int first, int last) {
  ConfigList list;
  for (int id = first; id <= last; id++)
    list.push_back({{"id", std::to_string(id)}, {"agent_id", std::to_string(agentId)},
                    {"host", "h"}});
  return list;
}

ConfigList Node(int agentId) { return {{{"agent_id", std::to_string(agentId)}, {"host", "h"}}}; }

// A middle agent 1 with leaves 2 (clients 0..3) and 3 (clients 4..7); with
// `nested`, leaf 3 sits below a relay 4.
ConfigListLayout Middle(bool nested = false) {
  ConfigListLayout layout;
  auto top = layout.set_head(Node(1));
  layout.append_child(top, Clients(2, 0, 3));
  if (nested) {
    auto relay = layout.append_child(top, Node(4));
    layout.append_child(relay, Clients(3, 4, 7));
  } else {
    layout.append_child(top, Clients(3, 4, 7));
  }
  return layout;
}

ConfigListLayout Leaf(int first, int last) {
  ConfigListLayout layout;
  layout.set_head(Clients(2, first, last));
  return layout;
}

Group Of(std::initializer_list<int> ids) {
  Group g;
  for (int id : ids) g.Add(id);
  return g;
}

Group Span(int first, int last) { return Group(Range(first, last + 1)); }

class Tables : public ::testing::Test {
 protected:
  void SetUp() override {
    log = "/tmp/herd-tables-test." + std::to_string(getpid()) + ".log";
    unlink(log.c_str());
  }
  void TearDown() override { unlink(log.c_str()); }
  void Init(ClientTables& t, ClientTables::Role role, ConfigListLayout layout) {
    t.InitGroupMap(role, layout, log);
    t.SetAllGroup(0);
    t.InitStateList();
  }
  std::string log;
};

TEST_F(Tables, ChildrenGroupsAndAllFromTheLayout) {
  for (bool nested : {false, true}) {
    SCOPED_TRACE(nested ? "relay between" : "direct leaves");
    ClientTables t;
    Init(t, ClientTables::MIDDLE, Middle(nested));
    EXPECT_EQ(t.childrenGroupMap.size(), 2u);
    EXPECT_EQ(t.childrenGroupMap[2], Span(0, 3));
    EXPECT_EQ(t.childrenGroupMap[nested ? 4 : 3], Span(4, 7));
    t.SetAllGroup(9);
    EXPECT_EQ(*t.FindGroup(9, "all"), Span(0, 7));
    EXPECT_EQ(t.readyList.size(), 8u);
    EXPECT_TRUE(t.AllSet(t.startList, Span(0, 7)));
    EXPECT_TRUE(t.AllSet(t.readyList, Span(0, 7)));
  }
}

// One table: a console's group as each agent keeps it, and whether the
// update goes on.
TEST_F(Tables, GroupUpdatesCutToTheAgentsShare) {
  struct Step {
    Group sent;
    bool middleChanges, leftChanges, rightChanges;
    Group middle, left, right;  // empty: the name is not held
  };
  const std::vector<Step> steps = {
      {Of({2, 5}), true, true, true, Of({2, 5}), Of({2}), Of({5})},
      {Of({2, 5}), false, false, false, Of({2, 5}), Of({2}), Of({5})},  // a repeat
      {Of({1, 2, 9}), true, true, true, Of({1, 2}), Of({1, 2}), {}},  // right erases {5}
      {Of({42}), true, true, false, {}, {}, {}},  // outside every share: erased
      {{}, false, false, false, {}, {}, {}},      // nothing to erase any more
  };
  ClientTables middle, left, right;
  Init(middle, ClientTables::MIDDLE, Middle());
  Init(left, ClientTables::LEAF, Leaf(0, 3));
  Init(right, ClientTables::LEAF, Leaf(4, 7));
  int n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE("step " + std::to_string(n++));
    Group mine, leftShare, rightShare;
    EXPECT_EQ(middle.SetGroup(0, "g", s.sent, mine), s.middleChanges);
    // The leaves see what the middle passes down (or the repeat).
    EXPECT_EQ(left.SetGroup(0, "g", s.middleChanges ? mine : s.sent, leftShare), s.leftChanges);
    EXPECT_EQ(right.SetGroup(0, "g", s.middleChanges ? mine : s.sent, rightShare),
              s.rightChanges);
    auto held = [](ClientTables& t) {
      Group* g = t.FindGroup(0, "g");
      return g ? *g : Group();
    };
    EXPECT_EQ(held(middle), s.middle);
    EXPECT_EQ(held(left), s.left);
    EXPECT_EQ(held(right), s.right);
  }
}

TEST_F(Tables, LostClientsLeaveEveryTable) {
  ClientTables root;
  Init(root, ClientTables::ROOT, Middle());
  Group mine;
  root.SetGroup(0, "five", Of({5}), mine);
  root.SetGroup(0, "pair", Of({4, 5}), mine);
  root.SetAllGroup(1);
  root.readyList[5] = false;
  EXPECT_EQ(root.RemoveGroup(Group()), ClientTables::NOTHING);
  EXPECT_EQ(root.RemoveGroup(Of({5})), ClientTables::REPORT);
  EXPECT_EQ(root.FindGroup(0, "five"), nullptr);
  EXPECT_EQ(*root.FindGroup(0, "pair"), Of({4}));
  EXPECT_EQ(*root.FindGroup(1, "all"), Of({0, 1, 2, 3, 4, 6, 7}));
  EXPECT_TRUE(root.readyList[5]);  // shown idle from now on
  EXPECT_FALSE(root.childrenGroupMap[3].HasMember(5));
  // Ids the tables do not hold change nothing but are still a report.
  EXPECT_EQ(root.RemoveGroup(Of({99})), ClientTables::REPORT);
  // A console first seen after the loss.
  root.SetAllGroup(2);
  EXPECT_FALSE(root.FindGroup(2, "all")->HasMember(5));
  EXPECT_EQ(root.RemoveGroup(Span(0, 7)), ClientTables::ALL_LOST);
  EXPECT_TRUE(root.childrenGroupMap.empty());
  EXPECT_TRUE(root.groupListMap.empty());
}

// A leaf's "all" for a console it sees only after a loss leaves the lost
// client out, as the other agents' lists do.
TEST_F(Tables, LeafAllForALaterConsoleLeavesTheLostOut) {
  ClientTables leaf;
  Init(leaf, ClientTables::LEAF, Leaf(4, 7));
  EXPECT_EQ(leaf.RemoveGroup(Of({5})), ClientTables::REPORT);
  leaf.SetAllGroup(3);
  EXPECT_EQ(*leaf.FindGroup(3, "all"), Of({4, 6, 7}));
  EXPECT_EQ(leaf.RemoveGroup(Of({4, 6, 7})), ClientTables::ALL_LOST);
}

TEST_F(Tables, LogListsIdsWithoutThePrefix) {
  const char* saved = info_prefix;
  info_prefix = "AGENT 1: ";
  int savedLevel = info_level;
  info_level = 2;
  ClientTables t;
  Init(t, ClientTables::MIDDLE, Middle());
  info_prefix = saved;
  info_level = savedLevel;
  FILE* f = std::fopen(log.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string text;
  char buf[256];
  while (std::fgets(buf, sizeof buf, f)) text += buf;
  std::fclose(f);
  EXPECT_NE(text.find("AGENT 1: Agent 2 has the following clients:\n[ 0 1 2 3 ]\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("AGENT 1: Console 0 has the following clients in 'all' group:\n"
                      "[ 0 1 2 3 4 5 6 7 ]\n"),
            std::string::npos)
      << text;
}

}  // namespace
