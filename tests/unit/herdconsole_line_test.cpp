// The line editor driven by a scripted key source, with a screen model
// that applies what the editor writes; its history, search and completion,
// and the completion word pool.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "line.h"
#include "readline.h"

namespace {

const int CTRL_A = 1, CTRL_B = 2, CTRL_D = 4, CTRL_E = 5, CTRL_F = 6, TAB = 9, ENTER = 10,
          CTRL_K = 11, CTRL_N = 14, CTRL_P = 16, CTRL_R = 18, CTRL_U = 21;

typedef std::vector<int> Keys;

// Each char is converted to int, so where char is signed a byte above 127 would turn negative. Use
// plain ASCII text here and give higher bytes as numbers, as the {200, 'a'} case does.
Keys K(const std::string& text) { return Keys(text.begin(), text.end()); }
Keys operator+(Keys a, const Keys& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Keys from a script (then the end of input); the screen is one line on
// which "\b" moves left and any other byte overwrites and moves right.
class ScriptTerminal : public LineTerminal {
 public:
  Keys keys;
  size_t next = 0;
  std::string screen;
  size_t column = 0;
  bool echo = true;
  std::vector<std::string> entered;  // screen lines ended by "\n"

  // Once the script is used up, every further call gives the end of input, so a Read without Enter
  // still comes to an end.
  int GetKey() override { return next < keys.size() ? keys[next++] : KEY_END_OF_INPUT; }
  void SetEcho(bool on) override { echo = on; }
  void Flush() override {}
  void Write(const char* text, size_t n) override {
    for (size_t i = 0; i < n; i++) {
      char c = text[i];
      if (c == '\b') {
        // A failed ASSERT leaves this Write call only, so the rest of its text is dropped, but the
        // unsigned column never wraps below 0.
        ASSERT_GT(column, 0u) << "backspace at the start of the line";
        column--;
      } else if (c == '\n') {
        // The whole line is recorded, wherever the cursor stands when the newline comes.
        entered.push_back(Shown());
        screen.clear();
        column = 0;
      } else {
        if (column >= screen.size()) screen.resize(column + 1, ' ');
        screen[column++] = c;
      }
    }
  }
  // Trailing blanks are cut because a cell erased with a space looks the same as one never
  // written. On an all-blank line find_last_not_of gives npos, and npos + 1 wraps to 0, so the
  // result is empty.
  std::string Shown() const { return screen.substr(0, screen.find_last_not_of(' ') + 1); }
};

// The completion function has no argument for a pool, so it finds it here. Each Editor points this
// at its own pool, so only the Editor made last can complete words.
WordPool* testPool = nullptr;
std::string FromTestPool(std::string prefix, int state) { return testPool->Generate(prefix, state); }

struct Editor {
  ScriptTerminal terminal;
  // The tests below rely on both sizes: a 1024-byte buffer holds 1023 characters, and the history
  // has 200 places. The terminal is declared first, so it outlives the line that points to it.
  Line line{1024, 200, FromTestPool};
  WordPool pool{400};
  Editor() {
    line.SetTerminal(&terminal);
    testPool = &pool;
  }
  // Reads one line with these keys (Enter added); the screen must show what
  // the buffer holds, with the cursor where the editor has it.
  std::string Read(const Keys& keys, bool enter = true) {
    // Without Enter the script simply runs out, and the editor gets KEY_END_OF_INPUT after the
    // last key.
    terminal.keys = enter ? keys + Keys{ENTER} : keys;
    terminal.next = 0;
    std::string text = line.Read();
    EXPECT_FALSE(terminal.entered.empty());
    // A read that ended returns an empty text whatever was typed, so the screen is compared only
    // for a real line. The text loses its trailing blanks first, as Shown() does: "al " is
    // compared as "al".
    if (!terminal.entered.empty() && !line.Ended()) {
      EXPECT_EQ(terminal.entered.back(), text.substr(0, text.find_last_not_of(' ') + 1));
    }
    EXPECT_TRUE(terminal.echo);
    return text;
  }
  // The keys, without Enter: the line and cursor as screen and editor see them.
  void Type(const Keys& keys) {
    // A wake-up replaces Enter because Enter would end the screen line, and the cursor position
    // would be lost.
    terminal.keys = keys + Keys{KEY_WAKE_UP};
    terminal.next = 0;
    shownBeforeEnd.clear();
    struct Spy : LineTerminal {
      Editor* e;
      int GetKey() override {
        int key = e->terminal.GetKey();
        // The snapshot is taken when the editor asks for the next key. By then it has dealt with
        // all the typed keys, but has not yet seen the wake-up.
        if (key == KEY_WAKE_UP) {
          e->shownBeforeEnd = e->terminal.Shown();
          e->cursorBeforeEnd = e->line.Cursor();
          e->screenColumn = e->terminal.column;
        }
        return key;
      }
      void SetEcho(bool on) override { e->terminal.SetEcho(on); }
      void Write(const char* t, size_t n) override { e->terminal.Write(t, n); }
      void Flush() override {}
    } spy;
    spy.e = this;
    line.SetTerminal(&spy);
    line.Read();
    // The spy lives on this function's stack, so the line must be given the lasting terminal again
    // before the return.
    line.SetTerminal(&terminal);
  }
  std::vector<std::string> History() const { return line.GetHistory().Lines(); }
  std::string shownBeforeEnd;
  // No expected cursor is negative, so a snapshot that was never taken fails the comparison.
  int cursorBeforeEnd = -1;
  size_t screenColumn = 0;
};

// Example for the overwrite row: "ab", Insert, ^B puts the cursor on b at 1; x replaces b, then y
// and z have nothing to replace and are appended, giving "axyz" with the cursor at 4. In the kill
// row Home, ^F and Right reach 2, so ^K leaves "ab".
TEST(LineTest, EditingKeys) {
  struct {
    const char* what;
    Keys keys;
    const char* shown;
    int cursor;
  } cases[] = {
      {"insert at the start", K("abc") + Keys{CTRL_A} + K("x"), "xabc", 1},
      {"overwrite mode", K("abc") + Keys{CTRL_A, KEY_INSERT} + K("x"), "xbc", 1},
      {"overwrite past the end inserts", K("ab") + Keys{KEY_INSERT, CTRL_B} + K("xyz"), "axyz", 4},
      {"kill to the end", K("abcd") + Keys{KEY_HOME, CTRL_F, KEY_RIGHT, CTRL_K}, "ab", 2},
      {"delete at the end does nothing", K("ab") + Keys{CTRL_D}, "ab", 2},
      {"backspace at 0 does nothing", K("ab") + Keys{CTRL_A, KEY_BACKSPACE}, "ab", 0},
      {"backspace inside the line", K("abcd") + Keys{KEY_LEFT, CTRL_B, KEY_BACKSPACE}, "acd", 1},
      {"delete under the cursor", K("abc") + Keys{CTRL_A, KEY_DELETE, CTRL_E}, "bc", 2},
      {"ignored codes", K("a") + Keys{0, 27, KEY_PAGE_UP, KEY_PAGE_DOWN, 3, 127, 400} + K("b"), "ab", 2},
      {"bytes above 127", Keys{200, 'a'}, "\310a", 2},
  };
  for (const auto& c : cases) {
    // A new editor for each case keeps overwrite mode and history from reaching the next one.
    Editor e;
    e.Type(c.keys);
    EXPECT_EQ(e.shownBeforeEnd, c.shown) << c.what;
    EXPECT_EQ(e.cursorBeforeEnd, c.cursor) << c.what;
    // Screen column and buffer position can be compared directly because no prompt stands before
    // the text.
    EXPECT_EQ(e.screenColumn, size_t(c.cursor)) << c.what;
  }
}

TEST(LineTest, LineHoldsAtMost1023Characters) {
  Editor e;
  // The last 77 of the 1100 keys are dropped, and Read() also checks that they leave no trace on
  // the screen.
  EXPECT_EQ(e.Read(K(std::string(1100, 'a'))).size(), 1023u);
}

TEST(LineTest, HistoryKeepsRepeatsAndDropsBlankLines) {
  Editor e;
  for (const char* text : {"ls", "ls", "  ", "pwd"}) e.Read(K(text));
  EXPECT_EQ(e.History(), (std::vector<std::string>{"ls", "ls", "pwd"}));
  // ^P gives pwd, the second ^P the later ls, Up the earlier ls; the next Up stays on that oldest
  // line, and ^N returns to the later ls.
  EXPECT_EQ(e.Read({CTRL_P, CTRL_P, KEY_UP, KEY_UP, CTRL_N}), "ls");
}

TEST(LineTest, HistoryHolds200LinesWithTheOneBeingEdited) {
  Editor e;
  // c0 to c204 are 205 lines, so the five oldest, c0 to c4, are pushed out.
  for (int i = 0; i < 205; i++) e.Read(K("c" + std::to_string(i)));
  auto lines = e.History();
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.front(), "c5");
  EXPECT_EQ(lines.back(), "c204");
  // 250 is more than the lines there are, which also shows that Up stops at the oldest line
  // instead of wrapping round.
  Keys up(250, KEY_UP);
  EXPECT_EQ(e.Read(up), "c6");  // 199 earlier lines while one is edited
}

TEST(LineTest, EditedHistoryLineStaysOnDownButNotOnEnter) {
  {
    Editor e;
    e.Read(K("ls"));
    // Down leaves the changed text in the stored line and moves to the new, empty one. Enter there
    // returns "", which is not stored.
    EXPECT_EQ(e.Read(Keys{KEY_UP} + K("x") + Keys{KEY_DOWN}), "");
    EXPECT_EQ(e.History(), (std::vector<std::string>{"lsx"}));
  }
  {
    Editor e;
    e.Read(K("ls"));
    // Enter on the changed line stores the result as a new line, and the old one gets its text
    // back.
    EXPECT_EQ(e.Read(Keys{KEY_UP} + K("x")), "lsx");
    EXPECT_EQ(e.History(), (std::vector<std::string>{"ls", "lsx"}));
  }
  {
    Editor e;  // ^U drops the edits since the line was stored
    e.Read(K("ls"));
    EXPECT_EQ(e.Read(Keys{KEY_UP} + K("zz") + Keys{CTRL_U}), "ls");
  }
}

TEST(LineTest, SearchCyclesThroughMatchingLines) {
  // The search goes from the newest line to the oldest. After "make all" no match is left, so the
  // third press shows the typed "make" again, and the fourth starts over.
  const char* found[] = {"make clean", "make all", "make", "make clean"};
  for (int presses = 1; presses <= 4; presses++) {
    Editor e;
    for (const char* text : {"make all", "ls", "make clean"}) e.Read(K(text));
    EXPECT_EQ(e.Read(K("make") + Keys(size_t(presses), CTRL_R)), found[presses - 1]) << presses;
  }
  Editor e;
  e.Read(K("ls"));
  EXPECT_EQ(e.Read({CTRL_R, CTRL_R}), "");  // nothing to search for
  EXPECT_EQ(e.History(), (std::vector<std::string>{"ls"}));
  EXPECT_EQ(e.Read(K("zzz") + Keys{CTRL_R}), "zzz");  // not found: the key again
}

// With alpha, beta, alps the second Tab reaches the newest word, so the third starts again at
// alpha. With alpha, alps, beta the third Tab still has beta to look at, finds no match there and
// restores "al"; only the fourth starts over. The leading "x " must stay untouched.
TEST(LineTest, TabCyclesThroughWordsInTheOrderAdded) {
  struct {
    std::vector<std::string> words;
    int tabs;
    const char* result;
  } cases[] = {
      {{"alpha", "beta", "alps"}, 1, "alpha"},
      {{"alpha", "beta", "alps"}, 2, "alps"},
      {{"alpha", "beta", "alps"}, 3, "alpha"},  // the last match was the newest word
      {{"alpha", "alps", "beta"}, 3, "al"},     // the typed prefix comes back
      {{"alpha", "alps", "beta"}, 4, "alpha"},
      {{"beta"}, 1, "al"},
  };
  for (const auto& c : cases) {
    Editor e;
    for (const auto& word : c.words) e.pool.AddContext(word);
    EXPECT_EQ(e.Read(K("x al") + Keys(size_t(c.tabs), TAB)), std::string("x ") + c.result)
        << c.tabs << " tabs after " << testing::PrintToString(c.words);
  }
}

TEST(LineTest, TabCompletesOnlyAWordThatEndsAtTheCursor) {
  struct {
    Keys keys;
    const char* result;
  } cases[] = {
      {K("alx") + Keys{KEY_LEFT, TAB}, "alx"},                 // inside a word
      {K("al ") + Keys{TAB}, "al "},                           // after a separator
      {Keys{TAB}, ""},                                         // at position 0
      {K("al;x") + Keys{KEY_LEFT, KEY_LEFT, TAB}, "alpha;x"},  // before a separator
      {K("f(al") + Keys{TAB, TAB}, "f(alpha"},                 // the newest word: cycles on
  };
  for (const auto& c : cases) {
    Editor e;
    e.pool.AddContext("alpha");
    EXPECT_EQ(e.Read(c.keys), c.result);
  }
}

TEST(LineTest, CompletionThatDoesNotFitLeavesTheWord) {
  Editor e;
  e.pool.AddContext("alphabet");
  // The text has 1021 characters. Replacing "al" with "alphabet" adds 6 and makes 1027, over the
  // limit of 1023.
  std::string text = std::string(1018, 'x') + " al";
  EXPECT_EQ(e.Read(K(text) + Keys{TAB}), text);
}

TEST(LineTest, EndOfInputAndWakeUpEndTheRead) {
  Editor e;
  EXPECT_EQ(e.Read(K("last"), false), "last");  // a last line without newline counts
  EXPECT_FALSE(e.line.Ended());
  EXPECT_EQ(e.Read({}, false), "");
  EXPECT_TRUE(e.line.Ended());
  // A wake-up discards the half-typed text, which does not reach the history either, and the 'x'
  // after it is not read.
  EXPECT_EQ(e.Read(K("half") + Keys{KEY_WAKE_UP, 'x'}, false), "");
  EXPECT_TRUE(e.line.Ended());
  EXPECT_EQ(e.History(), (std::vector<std::string>{"last"}));
}

TEST(WordPoolTest, HoldsThe400NewestDistinctWords) {
  WordPool pool(400);
  for (int i = 0; i < 400; i++) pool.AddContext("w" + std::to_string(i));
  pool.AddContext("w0");  // present: not added, not made younger
  pool.AddContext("   ");
  // Leading blanks are skipped, so this is w1 again. Had any of these three calls added a word, w0
  // would have been pushed out and the front would differ.
  pool.AddContext(" \tw1");
  auto words = pool.Words();
  ASSERT_EQ(words.size(), 400u);
  EXPECT_EQ(words.front(), "w0");
  pool.AddContext("w400");
  words = pool.Words();
  ASSERT_EQ(words.size(), 400u);
  // Had the repeated w0 been made younger, w1 would have gone instead of it.
  EXPECT_EQ(words.front(), "w1");
  EXPECT_EQ(words.back(), "w400");
  // An empty prefix matches no word, rather than every word.
  EXPECT_EQ(pool.Generate("", 0), "");
}

TEST(WordPoolTest, ScanPositionFollowsWhenTheOldestWordGoes) {
  WordPool pool(3);
  for (const char* word : {"xa", "xb", "y"}) pool.AddContext(word);
  EXPECT_EQ(pool.Generate("x", 0), "xa");
  pool.AddContext("z");  // drops xa, on which the scan stood just after
  // Dropping xa moves xb from the second place to the first. A scan position that did not move
  // along would pass over xb and find nothing in y and z.
  EXPECT_EQ(pool.Generate("x", 1), "xb");
  EXPECT_EQ(pool.Generate("x", 2), "");
}

TEST(WordPoolTest, WordsAddedWhileCompleting) {
  WordPool pool(50);
  pool.AddContext("w");
  std::atomic<bool> done(false);
  std::thread adder([&pool, &done] {
    for (int i = 0; i < 20000; i++) pool.AddContext("w" + std::to_string(i));
    done = true;
  });
  int found = 0;
  // The loop runs as long as words are being added, and at least 1000 rounds if the adder is
  // quick. Every fifth call has state 0 and starts a new scan.
  for (int i = 0; !done || i < 1000; i++) {
    std::string word = pool.Generate("w", i % 5);
    if (!word.empty()) {
      found++;
      EXPECT_EQ(word[0], 'w');
    }
  }
  // The thread uses pool and done by reference, so it must be finished before they go out of
  // scope; destroying a joinable std::thread would also end the program.
  adder.join();
  EXPECT_EQ(pool.Words().size(), 50u);
  EXPECT_GT(found, 0);
}

}  // namespace
