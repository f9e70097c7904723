// The output filter: which lines of a text each expression keeps, and the
// expressions that are malformed (nothing printed, patterns released).
#include <string>

#include <gtest/gtest.h>

#include "filter.h"
#include "herd_test_util.h"

using herdtest::capture_stdout;

namespace {

const char* const kText = "HELLO WORLD\nhello there\nbye world\n";

TEST(Filter, LinesKeptByEachExpression) {
  struct Case {
    const char* pattern;
    const char* text;
    const char* printed;
  };
  const Case cases[] = {
      {"'hello'", kText, "HELLO WORLD\nhello there\n"},
      {"'hello' | match 'world'", kText, "HELLO WORLD\n"},
      {"'hello' | m 'world'", kText, "HELLO WORLD\n"},
      {"'hello' |", kText, "HELLO WORLD\nhello there\n"},  // a bar at the end is accepted
      {"hello", kText, "HELLO WORLD\nhello there\n"},
      {"bye world", kText, ""},                   // unquoted words are joined: "byeworld"
      {"he llo", kText, "HELLO WORLD\nhello there\n"},  // "hello"
      {"'a(b'", kText, kText},                     // does not compile: filters nothing
      {"", kText, kText},
      {"foo 'bye'", kText, "bye world\n"},         // a quotation replaces what is pending
      {"'x' 'bye'", kText, ""},                    // two quotations are two clauses
      {"'there$'", kText, ""},                     // lines keep their newline
      {"'there$'", "hello there", "hello there"},  // a text without newline is one line
      {"'^$'", kText, ""},                          // the empty fourth line prints nothing
      {"'world.'", "a world\nb\n", "a world\n"},    // . also matches the newline
      {"'l\\.o'", "l.o\nlxo\n", "l.o\n"},           // backslashes reach the expression
  };
  for (const Case& c : cases) {
    Filter f;
    std::string out = capture_stdout([&] { f.MatchPrint(c.text, c.pattern); });
    EXPECT_EQ(out, c.printed) << "pattern: " << c.pattern;
  }
}

TEST(Filter, MalformedExpressionsThrowAndPrintNothing) {
  const char* bad[] = {"| foo", "'x' | foo", "'x' | 12", "'open", "'a\tb'", "'x' | 'm'"};
  for (const char* pattern : bad) {
    Filter f;
    bool thrown = false;
    std::string out = capture_stdout([&] {
      try {
        f.MatchPrint(kText, pattern);
      } catch (const BadFilter&) {
        thrown = true;
      }
    });
    EXPECT_TRUE(thrown) << pattern;
    EXPECT_EQ(out, "") << pattern;
    // Nothing compiled is left behind: the next use filters afresh.
    out = capture_stdout([&] { f.MatchPrint(kText, "'bye'"); });
    EXPECT_EQ(out, "bye world\n") << pattern;
  }
}

TEST(Filter, NullTextOrPattern) {
  Filter f;
  EXPECT_EQ(capture_stdout([&] { f.MatchPrint(nullptr, "'x'"); }), "");
  EXPECT_EQ(capture_stdout([&] { f.MatchPrint("50% done\n", nullptr); }), "50% done\n");
}

}  // namespace
