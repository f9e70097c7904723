// The console's terminal on a pseudo-terminal: key sequences to key codes,
// the end of input, the wake-up descriptor, and the modes it sets and puts
// back.
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "term.h"

namespace {

// Bytes written to the master arrive at the slave as typed keys, and the slave is the terminal
// handed to Term. A descriptor of -1 counts as closed, so a test that closes one itself must set
// it to -1 or the destructor closes it twice.
struct Pty {
  int master = -1, slave = -1;
  Pty() {
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) std::abort();
  }
  ~Pty() {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }
  void Type(const std::string& bytes) {
    ASSERT_EQ(write(master, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  // The flags are read from the slave on each call, so they show what Term has set at that moment.
  tcflag_t LocalFlags() {
    struct termios t;
    tcgetattr(slave, &t);
    return t.c_lflag;
  }
};

TEST(TermTest, KeySequencesGiveTheirCodes) {
  struct {
    const char* typed;
    std::vector<int> keys;
  } cases[] = {
      {"\33[A", {KEY_UP}},
      {"\33OA", {KEY_UP}},
      {"\33[0A", {KEY_UP}},
      {"\33[B\33OC\33[0D", {KEY_DOWN, KEY_RIGHT, KEY_LEFT}},
      {"\177", {KEY_BACKSPACE}},
      {"\b", {KEY_BACKSPACE}},
      {"\33[H", {KEY_HOME}},
      {"\33OH", {KEY_HOME}},
      {"\33[1~", {KEY_HOME}},
      {"\33OF", {KEY_END}},
      {"\33Ow", {KEY_END}},
      {"\33[4~", {KEY_END}},
      {"\33[2~\33[3~\33[5~\33[6~", {KEY_INSERT, KEY_DELETE, KEY_PAGE_UP, KEY_PAGE_DOWN}},
      // Not in the map: consumed whole, then the next key reads normally.
      {"\33[Fz", {0, 'z'}},
      // ESC and a letter: 0, and the letter is gone.
      {"\33xy", {0, 'y'}},
      {"\310a\1", {200, 'a', 1}},
  };
  Pty pty;
  // One Term serves all the rows, so a sequence that leaves bytes behind, or takes too many, also
  // upsets the rows after it.
  Term term(pty.slave, pty.slave);
  for (const auto& c : cases) {
    pty.Type(c.typed);
    for (int key : c.keys) EXPECT_EQ(term.GetKey(), key) << "typed " << testing::PrintToString(c.typed);
  }
}

TEST(TermTest, EndOfInputIsReportedEveryTime) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The input ends right after ESC [, before the byte that would complete the sequence.
  ASSERT_EQ(write(fds[1], "a\33[", 3), 3);
  close(fds[1]);
  Term term(fds[0], open("/dev/null", O_WRONLY));
  EXPECT_EQ(term.GetKey(), 'a');
  EXPECT_EQ(term.GetKey(), 0);  // the end cut a sequence short
  EXPECT_EQ(term.GetKey(), KEY_END_OF_INPUT);
  EXPECT_EQ(term.GetKey(), KEY_END_OF_INPUT);
  close(fds[0]);
}

TEST(TermTest, HungUpTerminalEndsTheInput) {
  Pty pty;
  Term term(pty.slave, pty.slave);
  close(pty.master);
  pty.master = -1;
  EXPECT_EQ(term.GetKey(), KEY_END_OF_INPUT);
}

TEST(TermTest, WakeDescriptorEndsTheWaitForAKey) {
  Pty pty;
  Term term(pty.slave, pty.slave);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  term.SetWakeDescriptor(fds[0]);
  pty.Type("q");
  EXPECT_EQ(term.GetKey(), 'q');
  // Nobody reads this byte from the pipe, so the descriptor stays readable and each later GetKey()
  // reports the wake-up again.
  ASSERT_EQ(write(fds[1], "", 1), 1);
  EXPECT_EQ(term.GetKey(), KEY_WAKE_UP);
  EXPECT_EQ(term.GetKey(), KEY_WAKE_UP);  // it stays readable
  close(fds[0]);
  close(fds[1]);
}

TEST(TermTest, ModesAreSetAndPutBack) {
  Pty pty;
  // The new terminal must start in line mode with echo, or the checks after the block would prove
  // nothing.
  ASSERT_TRUE(pty.LocalFlags() & ICANON);
  ASSERT_TRUE(pty.LocalFlags() & ECHO);
  {
    // The inner block ends the life of term, and its destructor puts the modes back.
    Term term(pty.slave, pty.slave);
    struct termios t;
    tcgetattr(pty.slave, &t);
    EXPECT_FALSE(t.c_lflag & ICANON);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_TRUE(t.c_lflag & ISIG);  // ^C still raises SIGINT
    term.SetEcho(false);
    EXPECT_FALSE(pty.LocalFlags() & ECHO);
    char written[32] = {};
    // The two sequences are 5 and 6 bytes long, 11 together. The zeroed buffer supplies the
    // terminator for the string comparison.
    ASSERT_EQ(read(pty.master, written, sizeof written), 11);
    EXPECT_STREQ(written, "\33[?7h\33[?45h");
  }
  EXPECT_TRUE(pty.LocalFlags() & ICANON);
  EXPECT_TRUE(pty.LocalFlags() & ECHO);
}

}  // namespace
