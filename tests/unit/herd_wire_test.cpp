// The bytes of every value the shell sends, each written and read back.
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "aggregator.h"
#include "group.h"
#include "herd_test_util.h"
#include "message.h"
#include "stream.h"

using herdtest::hex;
using herdtest::Pipe;

namespace {

// Each value's bytes, and the value read back from them.
TEST(Wire, ValuesAndTheirBytes) {
  struct Case {
    const char* name;
    std::function<void(Stream&)> write;
    const char* bytes;
    std::function<void(Stream&)> read_back;
  };
  // An int is four bytes, highest first: 258 is 0x0102, so 00 00 01 02. A string is its length,
  // counting the final zero, then its characters and that zero, so even an empty one takes five
  // bytes. endl adds the single byte 0A.
  const Case cases[] = {
      {"int 258", [](Stream& s) { s << 258 << endl; }, "00 00 01 02 0A",
       [](Stream& s) { int v; s >> v >> endl; EXPECT_EQ(v, 258); }},
      {"empty string", [](Stream& s) { s << "" << endl; }, "00 00 00 01 00 0A",
       [](Stream& s) { std::string v = "x"; s >> v >> endl; EXPECT_EQ(v, ""); }},
      {"ab", [](Stream& s) { s << std::string("ab"); }, "00 00 00 03 61 62 00",
       [](Stream& s) { std::string v; s >> v; EXPECT_EQ(v, "ab"); }},
      {"char R", [](Stream& s) { s << 'R' << endl; }, "52 0A",
       [](Stream& s) { char c; s >> c >> endl; EXPECT_EQ(c, 'R'); }},
      {"int -1", [](Stream& s) { s << -1; }, "FF FF FF FF",
       [](Stream& s) { int v; s >> v; EXPECT_EQ(v, -1); }},
      {"int min", [](Stream& s) { s << INT32_MIN; }, "80 00 00 00",
       [](Stream& s) { int v; s >> v; EXPECT_EQ(v, INT32_MIN); }},
      {"group {0,1,2,5}", [](Stream& s) {
         // The upper end of a range is exclusive: Range(0, 3) holds 0 to 2, and 5 is sent as 5 and
         // 6. The bytes are the number of ranges, then both ends of each.
         Group g(Range(0, 3));
         g.Add(5);
         s << g << endl;
       },
       "00 00 00 02 00 00 00 00 00 00 00 03 00 00 00 05 00 00 00 06 0A",
       [](Stream& s) {
         Group g;
         s >> g >> endl;
         EXPECT_EQ(g.GetStr(), "0:2 5 ");
       }},
      {"output list", [](Stream& s) {
         AggregatorList list;
         // Ids with equal text share one entry and are sent in ascending order, whatever the order
         // of insertion.
         for (int id : {4, 0, 2, 1}) list.InsertData(id, "ok\n");
         s << list;
       },
       "00 00 00 01 00 00 00 04 00 00 00 00 00 00 00 01 00 00 00 02 00 00 00 04 "
       "00 00 00 04 6F 6B 0A 00",
       [](Stream& s) {
         AggregatorList list;
         s >> list;
         Aggregator* entry = nullptr;
         // The assertion leaves the lambda on failure, before the null entry is used.
         ASSERT_EQ(list.GetAggregator(0, &entry), 0);
         std::string ids;
         EXPECT_EQ(entry->GetIdString(ids), "0:2 4 |   ");
         EXPECT_EQ(entry->ReadValue(), "ok\n");
         EXPECT_EQ(list.Size(), 1);
       }},
      {"error",
       [](Stream& s) {
         Error e;
         std::strcpy(e.message, "no");
         e.errorNo = 2;
         s << e;
       },
       "00 00 00 03 6E 6F 00 00 00 00 02",
       [](Stream& s) {
         Error e;
         s >> e;
         EXPECT_STREQ(e.message, "no");
         EXPECT_EQ(e.errorNo, 2);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    // Both ends of one pipe serve the stream, so it can read back what it wrote.
    Stream s(p.r, p.w);
    c.write(s);
    // Drain takes only what is already in the pipe, so buffered bytes have to be pushed out first.
    s.Flush();
    std::string bytes = p.Drain();
    EXPECT_EQ(hex(bytes), c.bytes);
    // Drain emptied the pipe, so the bytes go back in for reading. They are the ones actually
    // sent, not those of the table.
    ASSERT_EQ(write(p.w, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    c.read_back(s);
  }
}

}  // namespace
