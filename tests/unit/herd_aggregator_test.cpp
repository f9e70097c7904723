// Merged output: merging by text in order of arrival, merging what is read,
// copies that share nothing, and what is printed, filtered or not.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "aggregator.h"
#include "herd_test_util.h"
#include "message.h"

using herdtest::capture_stdout;
using herdtest::Pipe;

namespace {

// The list as "ids|text" items.
std::string dump(const AggregatorList& list) {
  std::string out;
  for (int i = 0; i < list.Size(); i++) {
    Aggregator* entry;
    list.GetAggregator(i, &entry);
    std::string ids;
    entry->GetIdString(ids);
    // The id string ends in " |   ", five characters that are cut off here: "0:2 4 |   " becomes
    // "0:2 4".
    out += "[" + ids.substr(0, ids.size() - 5) + "]" + entry->ReadValue();
  }
  return out;
}

TEST(Aggregator, IdTextRuns) {
  struct Case {
    std::set<int> ids;
    const char* text;
  };
  // Two or more consecutive ids become first:last, and gaps leave single ids. The pair ending at
  // 2147483647 checks that looking for the next id does not overflow an int.
  const Case cases[] = {
      {{0, 1, 2, 4}, "0:2 4 |   "}, {{0, 1}, "0:1 |   "}, {{7}, "7 |   "},
      {{1, 3, 5}, "1 3 5 |   "}, {{}, " |   "}, {{2147483646, 2147483647}, "2147483646:2147483647 |   "},
  };
  for (const Case& c : cases) {
    Aggregator a;
    a.idlist = c.ids;
    // The old content has to vanish, which shows that the string is replaced and not appended to.
    std::string out = "junk";
    EXPECT_EQ(a.GetIdString(out), c.text);
  }
}

TEST(AggregatorList, MergesByTextInOrderOfArrival) {
  AggregatorList list;
  EXPECT_FALSE(list.HasData());
  list.InsertData(0, "A\n");
  list.InsertData(1, "B\n");
  list.InsertData(2, "A\n");
  // The same id with the same text again changes nothing, since the ids form a set.
  list.InsertData(2, "A\n");
  EXPECT_EQ(dump(list), "[0 2]A\n[1]B\n");

  // Ownership moves into the list. B is already there, so id 5 joins that entry, while C below
  // opens a new one at the end.
  auto entry = std::make_unique<Aggregator>(5, "B\n");
  list.InsertData(std::move(entry));
  list.InsertData(std::make_unique<Aggregator>(3, "C\n"));
  EXPECT_EQ(dump(list), "[0 2]A\n[1 5]B\n[3]C\n");

  // With three entries the valid indexes are 0 to 2; outside them the call returns -1 and leaves
  // the pointer as it was.
  Aggregator* out = nullptr;
  EXPECT_EQ(list.GetAggregator(-1, &out), -1);
  EXPECT_EQ(list.GetAggregator(3, &out), -1);
  EXPECT_EQ(out, nullptr);
}

TEST(AggregatorList, ReadingMergesIntoTheList) {
  Pipe p;
  // One stream both writes and reads the same pipe, so what it sends comes back to it. On the wire
  // a list is its entry count, then for each entry the id count, the ids and the text.
  Stream s(p.r, p.w);
  // B {1}, then A with its ids sent as 3, 2 (and 3 again).
  s << 2 << 1 << 1 << std::string("B") << 3 << 3 << 2 << 3 << std::string("A");
  s.Flush();
  // The list already holds A from id 0, so the A that arrives second joins it and stays ahead of
  // B.
  AggregatorList list(0, "A");
  s >> list;
  EXPECT_EQ(dump(list), "[0 2:3]A[1]B");
  // Written again, the ids are ascending.
  s << list;
  s.Flush();
  AggregatorList again;
  s >> again;
  EXPECT_EQ(dump(again), "[0 2:3]A[1]B");
  // Nothing may be left over: the second read took exactly the bytes the list wrote.
  EXPECT_EQ(herdtest::hex(p.Drain()), "");
}

TEST(AggregatorList, BrokenReadKeepsTheEntriesBefore) {
  Pipe p;
  Stream s(p.r, p.w);
  // Three entries are announced. The first is whole, the second promises two ids and sends one.
  s << 3 << 1 << 0 << std::string("x") << 2 << 1;  // the second entry stops early
  s.Flush();
  // Closing the write end turns the missing bytes into an end of stream; with it open, the read
  // would wait forever.
  p.CloseWrite();
  AggregatorList list;
  EXPECT_THROW(s >> list, BrokenConnection);
  EXPECT_EQ(dump(list), "[0]x");

  // Counts the peer cannot back with bytes cost nothing before it breaks.
  for (int ids : {0, 1}) {
    Pipe q;
    Stream t(q.r, q.w);
    // The first round sends only a huge entry count, the second adds an equally huge id count and
    // one id. Reserving memory from either count would fail long before the broken connection is
    // noticed.
    t << 0x7fffffff;
    if (ids) t << 0x7fffffff << 3;
    t.Flush();
    q.CloseWrite();
    AggregatorList huge;
    EXPECT_THROW(t >> huge, BrokenConnection);
    EXPECT_FALSE(huge.HasData());
  }
}

TEST(AggregatorList, CopiesShareNothingAndSelfAssignmentKeepsTheList) {
  AggregatorList a;
  a.InsertData(0, "A");
  a.InsertData(1, "B");
  AggregatorList b;
  b.InsertData(9, "Z");
  // The assignment drops Z, and the inserts that follow on each side must not show up on the
  // other.
  b = a;
  a.InsertData(2, "A");
  b.InsertData(3, "B");
  EXPECT_EQ(dump(a), "[0 2]A[1]B");
  EXPECT_EQ(dump(b), "[0]A[1 3]B");
  AggregatorList& same = a;
  // Clearing the target before copying would empty the source too, as both are the same list.
  a = same;
  EXPECT_EQ(dump(a), "[0 2]A[1]B");
  // Here the list being walked is also the one being merged into; every text and id is already
  // present, so it must stay unchanged.
  a.InsertData(same);
  EXPECT_EQ(dump(a), "[0 2]A[1]B");
  AggregatorList c(a);
  a.FreeData();
  EXPECT_EQ(dump(c), "[0 2]A[1]B");
}

TEST(AggregatorList, PrintsEachTextOnceBehindItsIds) {
  AggregatorList list;
  EXPECT_EQ(capture_stdout([&] { list.PrintData(); }), "");
  for (int id : {0, 1, 2, 4}) list.InsertData(id, "hello\n");
  list.InsertData(3, "two\nlines hello\n");
  list.InsertData(5, "50% no newline");
  // The text is printed as it is: the percent sign is not taken as a format, and no newline is
  // added to the last entry.
  const char* all = "0:2 4 |   hello\n3 |   two\nlines hello\n5 |   50% no newline";
  EXPECT_EQ(capture_stdout([&] { list.PrintData(); }), all);
  EXPECT_EQ(capture_stdout([&] { list.MatchPrintData(""); }), all);
  EXPECT_EQ(capture_stdout([&] { list.MatchPrintData(nullptr); }), all);
  // The first line is matched with its ids, the later ones without.
  EXPECT_EQ(capture_stdout([&] { list.MatchPrintData("'hello'"); }),
            "0:2 4 |   hello\nlines hello\n");
  // The ids stand only in front of an entry's first line, so "lines hello" has no "3 " to match
  // and is left out.
  EXPECT_EQ(capture_stdout([&] { list.MatchPrintData("'^3 '"); }), "3 |   two\n");
}

TEST(AggregatorList, BadPatternPrintsTheMatchHelpOnce) {
  AggregatorList list;
  // Five entries would bring five copies of the help if the bad pattern were reported for each
  // one.
  for (int id = 0; id < 5; id++) list.InsertData(id, ("line " + std::to_string(id) + "\n").c_str());
  std::string out = capture_stdout([&] { list.MatchPrintData("'x' | foo"); });
  EXPECT_EQ(out, std::string(get_message(916)) + "\n\n" + get_message(917));
}

}  // namespace
