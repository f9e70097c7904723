// The command lexer: lines and their tokens, abbreviations, stepping back
// and looking ahead, numbers held to int, and the error it throws.
#include <clocale>
#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "message.h"
#include "token.h"

namespace {

// The tokens of a line as "kind:text" items.
std::string tokens(const char* line) {
  // The token type itself indexes this array, so the order here has to follow the values of
  // TokenType.
  static const char* kinds[] = {"END", "ID", "NUM", "SYM", "QUOTE", "ERR"};
  Token t(line);
  std::string out;
  // The bound of 20 ends the loop even if the lexer never reports END. The last item is appended
  // before the break, so expected texts finish with END or ERR.
  for (int i = 0; i < 20; i++) {
    TokenType k = t.Next();
    if (!out.empty()) out += ' ';
    out += std::string(kinds[k]) + ":" + static_cast<std::string>(t);
    if (k == END || k == ERRFORMAT) break;
  }
  return out;
}

TEST(Token, LinesAndTheirTokens) {
  struct Case {
    const char* line;
    const char* tokens;
  };
  // Digits end at the first letter, so "12ab" is a number and a word, and a minus is a symbol of
  // its own. A control or non-ASCII byte ends a quote as an error holding the text before it,
  // while outside quotes each non-ASCII byte is a separate symbol.
  const Case cases[] = {
      {"", "END:"},
      {" \t\r\n\v\f", "END:"},
      {"grp_1x", "ID:grp_1x END:"},
      {"_a 1x", "ID:_a NUM:1 ID:x END:"},
      {"12ab", "NUM:12 ID:ab END:"},
      {"-5", "SYM:- NUM:5 END:"},
      {"group a = 0:2 4", "ID:group ID:a SYM:= NUM:0 SYM:: NUM:2 NUM:4 END:"},
      {"'a\\'b'", "QUOTE:'a\\'b' END:"},
      {"\"it's\" x", "QUOTE:\"it's\" ID:x END:"},
      {"''", "QUOTE:'' END:"},
      {"'a\\\\' b", "ERR:'a\\\\' b"},  // a quote behind a backslash never closes
      {"'a\tb'", "ERR:'a"},
      {"'open", "ERR:'open"},
      {"'caf\xc3\xa9'", "ERR:'caf"},
      {"\\| x", "SYM:\\| ID:x END:"},
      {"ls \\", "ID:ls SYM:\\ END:"},
      {"\xc3\xa9t\xc3\xa9", "SYM:\xc3 SYM:\xa9 ID:t SYM:\xc3 SYM:\xa9 END:"},
  };
  for (const Case& c : cases) EXPECT_EQ(tokens(c.line), c.tokens) << "line: " << c.line;
  // The same under a UTF-8 locale, whose classes would take more letters.
  std::string old = setlocale(LC_ALL, nullptr);
  if (setlocale(LC_ALL, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
  for (const Case& c : cases) EXPECT_EQ(tokens(c.line), c.tokens) << "C.UTF-8 line: " << c.line;
  // The locale belongs to the whole process, so later tests would inherit it. Its name was copied
  // to a string because a later setlocale call may overwrite the returned one.
  setlocale(LC_ALL, old.c_str());
}

TEST(Token, EndRepeatsAndEqualsEveryWord) {
  Token t("  ");
  EXPECT_EQ(t.Next(), END);
  EXPECT_EQ(t.Next(), END);
  // A match with a word does not prove that one was typed: at the end of the line a caller has to
  // rule out END first.
  EXPECT_TRUE(t == "help");
  EXPECT_TRUE(t == '\0');
}

TEST(Token, AbbreviationsCompareByPrefix) {
  struct Case {
    const char* typed;
    const char* word;
    bool equal;
  };
  // The match goes one way: the typed text may be shorter than the word, never longer, and case
  // counts.
  const Case cases[] = {
      {"he", "help", true},   {"help", "help", true}, {"helpx", "help", false},
      {"Help", "help", false}, {"h", "help", true},   {"m", "match", true},
      {"mat", "match", true}, {"matches", "match", false}, {"g", "group", true},
  };
  for (const Case& c : cases) {
    Token t(c.typed);
    t.Next();
    EXPECT_EQ(t == c.word, c.equal) << c.typed << " / " << c.word;
    EXPECT_EQ(t != c.word, !c.equal);
  }
}

TEST(Token, RetractAndLookAheadKeepTheToken) {
  Token t("on grp");
  EXPECT_EQ(t.Next(), IDENTIFIER);
  EXPECT_EQ(t.LookAhead(), IDENTIFIER);
  EXPECT_EQ(static_cast<std::string>(t), "on");
  EXPECT_EQ(t.Next(), IDENTIFIER);
  EXPECT_EQ(static_cast<std::string>(t), "grp");
  t.Retract();
  EXPECT_EQ(t.Next(), IDENTIFIER);
  EXPECT_EQ(static_cast<std::string>(t), "grp");
  // Cursor points at the start of the current token, not behind it.
  EXPECT_STREQ(t.Cursor(), "grp");
  EXPECT_EQ(t.Next(), END);
}

TEST(Token, NumbersAreHeldToInt) {
  struct Case {
    const char* line;
    int value;
  };
  // 4294967299 is 2^32 + 3, so plain truncation to 32 bits would give 3 instead of INT_MAX. For
  // "-5" the current token is only the minus, yet the conversion takes in the digits after it.
  const Case cases[] = {
      {"42", 42}, {"-5", -5}, {"x", 0}, {"2147483647", INT_MAX}, {"2147483648", INT_MAX},
      {"4294967299", INT_MAX}, {"-99999999999", INT_MIN}, {"99999999999999999999999", INT_MAX},
  };
  for (const Case& c : cases) {
    Token t(c.line);
    t.Next();
    EXPECT_EQ(static_cast<int>(t), c.value) << c.line;
  }
}

TEST(Token, ThrowCarriesTheMessageAndThePosition) {
  const char* line = "group a = 5:2";
  Token t(line);
  // Five steps pass group, a, = and 5 and stop at the colon. Throw therefore reports ":2", and
  // ThrowPrev one token earlier, "5:2".
  for (int i = 0; i < 5; i++) t.Next();
  try {
    t.Throw(516);
  } catch (const Token& e) {
    EXPECT_STREQ(e.Error(), get_message(516));
    EXPECT_STREQ(e.Cursor(), ":2");
  }
  try {
    t.ThrowPrev(516);
  } catch (const Token& e) {
    EXPECT_STREQ(e.Cursor(), "5:2");
  }
}

}  // namespace
