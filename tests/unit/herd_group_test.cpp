// Client groups: the edge cases of adding and deleting, a randomized
// comparison with a plain set, the named-group lookups and the reader's
// refusal of ranges no sender produces.
#include <climits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "group.h"
#include "herd_test_util.h"

using herdtest::capture_stdout;
using herdtest::Pipe;

namespace {

// Exercises sets of client numbers held as half-open ranges, where [0,3) means 0, 1 and 2. One
// helper builds a group through Add and another spells out the stored list, because GetStr prints
// inclusive bounds and tests must also see how ids are split up. Add and Delete keep the list
// sorted with gaps between ranges; a list read from a stream may keep ranges that touch, provided
// it arrives sorted and disjoint. The randomized test checks that order after each step, with a
// std::set as the reference.
Group of(std::initializer_list<Range> ranges) {
  Group g;
  for (Range r : ranges) g.Add(r);
  return g;
}

// Shows the bounds as stored, so [0,1)[1,2) and [0,2) differ here although they hold the same ids.
std::string ranges(const Group& g) {
  std::string out;
  for (const Range& r : g.Ranges()) out += "[" + std::to_string(r.first) + "," + std::to_string(r.last) + ")";
  return out;
}

TEST(Range, TextAndRelations) {
  EXPECT_EQ(Range(7, 8).GetStr(), "7");
  EXPECT_EQ(Range(7, 9).GetStr(), "7:8");
  EXPECT_EQ(Range(10000, 10002).GetStr(), "10000:10001");
  // Touching includes meeting end to start, which is enough to merge two ranges; intersecting
  // needs a shared id.
  EXPECT_TRUE(Range(0, 3).Touches(Range(3, 5)));
  EXPECT_FALSE(Range(0, 3).Intersects(Range(3, 5)));
  // A range splits another when it lies strictly inside and would leave a piece on both sides.
  // [0,3) shares the start of [0,5), so only one piece would be left.
  EXPECT_TRUE(Range(2, 3).Splits(Range(0, 5)));
  EXPECT_FALSE(Range(0, 3).Splits(Range(0, 5)));
  EXPECT_EQ(Range(0, 5).Difference(Range(3, 9)), Range(0, 3));
  EXPECT_EQ(Range(2, 5).Difference(Range(0, 3)), Range(3, 5));
  EXPECT_EQ(Range(2, 5).Difference(Range(6, 9)), Range(2, 5));
}

TEST(Group, AddAndDeleteEdgeCases) {
  struct Case {
    const char* name;
    Group start;
    bool add;
    Range r;
    const char* ranges;
    const char* text;
  };
  // In "[2,5) into gaps" only [3,4) is absorbed: [0,1) ends at 1, below 2, and [6,8) starts above
  // 5. In "delete across ends" [0,4) is cut to [0,2) and [6,9) to [7,9).
  const Case cases[] = {
      {"3 joins [0,3)", of({{0, 3}}), true, {3, 4}, "[0,4)", "0:3 "},
      {"4 stays apart", of({{0, 3}}), true, {4, 5}, "[0,3)[4,5)", "0:2 4 "},
      {"1 bridges two", of({{0, 1}, {2, 3}}), true, {1, 2}, "[0,3)", "0:2 "},
      {"[2,5) into gaps", of({{0, 1}, {3, 4}, {6, 8}}), true, {2, 5}, "[0,1)[2,5)[6,8)", "0 2:4 6:7 "},
      {"in front", of({{5, 6}}), true, {1, 3}, "[1,3)[5,6)", "1:2 5 "},
      {"covers all", of({{1, 2}, {4, 5}, {7, 8}}), true, {0, 10}, "[0,10)", "0:9 "},
      {"empty range", of({{1, 2}}), true, {4, 4}, "[1,2)", "1 "},
      {"delete 1 of [0,3)", of({{0, 3}}), false, {1, 2}, "[0,1)[2,3)", "0 2 "},
      {"delete [0,10)", of({{2, 3}, {5, 7}, {9, 12}}), false, {0, 10}, "[10,12)", "10:11 "},
      {"delete in a gap", of({{0, 2}, {5, 7}}), false, {3, 4}, "[0,2)[5,7)", "0:1 5:6 "},
      {"delete from empty", Group(), false, {0, 4}, "", ""},
      {"delete across ends", of({{0, 4}, {6, 9}}), false, {2, 7}, "[0,2)[7,9)", "0:1 7:8 "},
      {"delete empty range", of({{0, 4}}), false, {2, 2}, "[0,4)", "0:3 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Group g = c.start;
    if (c.add)
      g.Add(c.r);
    else
      g.Delete(c.r);
    EXPECT_EQ(ranges(g), c.ranges);
    EXPECT_EQ(g.GetStr(), c.text);
  }
}

TEST(Group, IteratorIndexAndSelfOperations) {
  Group g = of({{0, 2}, {5, 6}});
  std::vector<int> ids;
  for (Group::iterator it = g.begin(); it != g.end(); it++) ids.push_back(*it);
  EXPECT_EQ(ids, (std::vector<int>{0, 1, 5}));
  // Index is the position among the ids, not among the ranges: 0 and 1 come before 5.
  EXPECT_EQ(g.Index(5), 2);
  EXPECT_TRUE(Group().begin() == Group().end());
  EXPECT_TRUE(g.HasRange(Range(0, 2)));
  EXPECT_FALSE(g.HasRange(Range(0, 3)));
  // An empty range counts as contained, although 3 is no member.
  EXPECT_TRUE(g.HasRange(Range(3, 3)));

  // Here and in the deletion below, the argument is the very list being changed, so neither may
  // lose its place while walking it.
  g.Add(g);
  EXPECT_EQ(ranges(g), "[0,2)[5,6)");
  g.Delete(g);
  EXPECT_EQ(ranges(g), "");
  // The range of this single id would have to end at INT_MAX + 1, which an int cannot hold; the
  // group stays empty.
  Group big(INT_MAX);
  EXPECT_EQ(ranges(big), "");
}

// Random adds and deletes of ids, ranges and groups agree with a set.
TEST(Group, AgreesWithAPlainSet) {
  // The fixed seed repeats the same steps on each run, so a failure can be reproduced.
  std::mt19937 rnd(12345);
  auto pick = [&](int n) { return static_cast<int>(rnd() % static_cast<unsigned>(n)); };
  for (int round = 0; round < 200; round++) {
    Group g;
    std::set<int> want;
    for (int step = 0; step < 60; step++) {
      // A len of 0 gives empty ranges too. The highest id reached is 59 + 5 - 1 = 63, so the
      // membership scan from -1 to 69 also covers ids that were never added.
      int a = pick(60), len = pick(6);
      bool add = pick(3) != 0;
      switch (pick(3)) {
        case 0:
          add ? (void)g.Add(a) : g.Delete(a);
          len = 1;
          break;
        case 1:
          add ? (void)g.Add(Range(a, a + len)) : g.Delete(Range(a, a + len));
          break;
        default: {
          Group other;
          std::set<int> others;
          for (int k = 0; k < 3; k++) {
            int b = pick(60), l = pick(4);
            other.Add(Range(b, b + l));
            for (int i = b; i < b + l; i++) others.insert(i);
          }
          add ? g.Add(other) : g.Delete(other);
          for (int i : others) add ? (void)want.insert(i) : (void)want.erase(i);
          // The set was already updated from others, so the shared loop below must do nothing.
          len = 0;
        }
      }
      for (int i = a; i < a + len; i++) add ? (void)want.insert(i) : (void)want.erase(i);

      // Invariant: sorted, disjoint, not touching, none empty.
      const RangeList& rl = g.Ranges();
      for (size_t i = 0; i < rl.size(); i++) {
        ASSERT_LT(rl[i].first, rl[i].last);
        if (i > 0) {
          // The comparison is strict: [0,2)[2,3) fails, as Add should have merged them.
          ASSERT_LT(rl[i - 1].last, rl[i].first) << ranges(g);
        }
      }
      std::string text;
      int index = 0;
      for (int id = -1; id < 70; id++) ASSERT_EQ(g.HasMember(id), want.count(id) == 1) << id;
      std::vector<int> walked;
      for (auto it = g.begin(); it != g.end(); it++) walked.push_back(*it);
      ASSERT_EQ(walked, std::vector<int>(want.begin(), want.end()));
      for (auto it = want.begin(); it != want.end(); ++it, ++index) {
        ASSERT_EQ(g.Index(*it), index);
        // Gathers a run of consecutive ids to build the expected text. For 0, 1, 5 the inner loop
        // moves on to 1 and yields "0:1 ", then the outer step reaches 5 with index 2.
        int first = *it, last = *it;
        while (std::next(it) != want.end() && *std::next(it) == last + 1) last = *++it, ++index;
        text += first == last ? std::to_string(first) + " " : std::to_string(first) + ":" + std::to_string(last) + " ";
      }
      ASSERT_EQ(g.GetStr(), text);
    }
  }
}

TEST(GroupList, FindGroupByNameAndClientNumber) {
  GroupList list;
  EXPECT_EQ(list.FindGroup("3"), nullptr);  // no "all" yet
  list["all"] = Group(Range(0, 4));
  list["-x"] = Group(1);
  struct Case {
    const char* name;
    const char* found;  // the group's text, or null
  };
  // Leading digits are read as a client number, which must be in "all": 3ab finds 3 and 7 finds
  // nothing. 4294967299 is 2^32 + 3 and must not wrap round to 3.
  const Case cases[] = {
      {"3", "3 "}, {"3ab", "3 "}, {"7", nullptr}, {"all", "0:3 "}, {"-x", "1 "},
      {"nosuch", nullptr}, {"4294967299", nullptr}, {"99999999999999999999", nullptr}, {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Group* g = list.FindGroup(c.name);
    if (c.found == nullptr) {
      EXPECT_EQ(g, nullptr);
    } else {
      ASSERT_NE(g, nullptr);
      EXPECT_EQ(g->GetStr(), c.found);
    }
  }
  // A number outside "all" becomes a map entry under that very name.
  list["9"].Add(2);
  // The entry exists in the map, but a numeric name is looked up only among the clients in "all".
  EXPECT_EQ(list.FindGroup("9"), nullptr);
  EXPECT_EQ(list.count("9"), 1u);
  EXPECT_EQ(&list["2"], list.FindGroup("2"));
}

TEST(GroupList, ShowsGroupsInNameOrder) {
  GroupList list;
  list["all"] = Group(Range(0, 4));
  list["b"] = of({{0, 3}, {4, 5}});
  std::string out = capture_stdout([&] {
    list.ShowAll();
    list.ShowGroup("b");
    // Unlike FindGroup, ShowGroup does not take 3 as a client number, even though "all" contains
    // it.
    list.ShowGroup("3");
    Group(Range(2, 4)).Show();
  });
  EXPECT_EQ(out, "all:  0:3\nb:  0:2 4\nb:  0:2 4\nGroup '3' doesn't exist.\n2:3 ");
}

TEST(GroupStream, ReaderKeepsValidRangesAsSent) {
  {
    Pipe p;
    Stream s(p.r, p.w);
    s << 2 << 0 << 1 << 1 << 2;
    s.Flush();
    Group g(Range(7, 9));
    s >> g;
    EXPECT_EQ(ranges(g), "[0,1)[1,2)");
    // Equality compares the stored ranges, so the same two ids split differently are not equal.
    EXPECT_FALSE(g == Group(Range(0, 2)));
  }
}

// A peer's ranges out of order or sharing ids end up sorted and disjoint,
// so that later deletions and lookups see every id.
TEST(GroupStream, ReaderNormalisesUnsortedOrOverlappingRanges) {
  struct Case {
    std::vector<Range> sent;
    std::string held;
  } cases[] = {
      {{{5, 7}, {0, 2}}, "[0,2)[5,7)"},
      {{{0, 5}, {3, 8}}, "[0,8)"},
      {{{0, 10}, {2, 3}}, "[0,10)"},
      {{{4, 6}, {4, 6}}, "[4,6)"},
      {{{8, 9}, {2, 4}, {4, 5}, {0, 1}}, "[0,1)[2,5)[8,9)"},
  };
  for (const Case& c : cases) {
    Pipe p;
    Stream s(p.r, p.w);
    s << int(c.sent.size());
    for (const Range& r : c.sent) s << r;
    s << endl;
    Group g;
    s >> g >> endl;
    EXPECT_EQ(ranges(g), c.held);
    // Overlapping ranges share ids, and the set keeps each once: [0,5) and [3,8) give 0 to 7.
    std::set<int> ids;
    for (const Range& r : c.sent)
      for (int id = r.first; id < r.last; id++) ids.insert(id);
    for (int id : ids) g.Delete(id);
    EXPECT_TRUE(g.Empty()) << c.held << " left " << ranges(g);
  }
}

// Broken preconditions stop the program in release builds too.
TEST(GroupDeath, AssertionsHoldInEveryBuild) {
  // A union of [0,1) and [5,6) would take in 1 to 4, which neither holds. Each pattern must appear
  // in what the dying child process prints to standard error.
  EXPECT_DEATH(Range(0, 1).Union(Range(5, 6)), "Touches");
  // Taking [3,4) out of [0,9) leaves two pieces, and a Range can hold only one.
  EXPECT_DEATH(Range(0, 9).Difference(Range(3, 4)), "Splits");
  EXPECT_DEATH(Group(Range(0, 2)).Index(5), "HasMember");
}

}  // namespace
