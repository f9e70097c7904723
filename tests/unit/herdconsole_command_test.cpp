// The console's command language on a console whose root agent is the
// other end of a socket pair: what each line prints, which frames it sends,
// the state and groups it leaves, and the errors it raises.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "header.h"
#include "herd_test_util.h"
#include "message.h"
#include "rconsole.h"
#include "readline.h"

// The test's way into the console's state.
struct ConsoleProbe {
  // Puts the console where it would be once connected: one descriptor for both directions, console
  // id 0, and all clients ready. The end of a Range is exclusive, so 8 clients give the group 0:7.
  static void Attach(Console& c, int fd, ClientId clients) {
    c.server.Redirect(fd, fd);
    c.myConsoleId = 0;
    c.groupList["all"] = Group(Range(0, clients));
    for (ClientId id = 0; id < clients; id++) c.readyList[id] = true;
  }
  // Most accessors return references, so a test can set the state before a line as well as read it
  // afterwards.
  static std::atomic<int>& Status(Console& c) { return c.status; }
  static std::atomic<bool>& Ready(Console& c) { return c.ready; }
  static std::atomic<bool>& Broadcast(Console& c) { return c.broadcast; }
  static int Interval(Console& c) { return c.interval; }
  static GroupList& Groups(Console& c) { return c.groupList; }
  static std::string& Current(Console& c) { return c.currentGroupName; }
  static std::string& Pattern(Console& c) { return c.pattern; }
  static AggregatorList& LastOutput(Console& c) { return c.lastOutput; }
};

namespace {

using herdtest::capture_stdout;

// One frame as the root agent reads it.
struct Frame {
  // The fields stand in the order in which they are read from the stream. The defaults of console
  // and type differ from those of any expected frame.
  std::string group;
  int console = -1;
  char type = 0;
  std::string text;  // ":" frames
  std::string ids;   // "G" frames: the group's text
  bool operator==(const Frame& f) const {
    return group == f.group && console == f.console && type == f.type && text == f.text && ids == f.ids;
  }
};

// Lets a failed comparison of frames print their contents instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Frame& f) {
  return out << "{" << f.group << " " << f.console << " " << f.type << " '" << f.text << "' [" << f.ids << "]}";
}

// Keys for the yes/no questions: the answer's characters, then Enter; the
// end of input once the script is used up.
struct AnswerTerminal : LineTerminal {
  std::string keys;
  size_t next = 0;
  int GetKey() override {
    // The cast keeps a byte above 127 from turning into a negative key code.
    if (next < keys.size()) return static_cast<unsigned char>(keys[next++]);
    return KEY_END_OF_INPUT;
  }
  void SetEcho(bool) override {}
  void Write(const char*, size_t) override {}
  void Flush() override {}
};

// A console on one end of a socket pair and the test as its root agent on the other, all in one
// thread. What a line sends waits in the socket until Frames reads it, so nothing has to be
// synchronised.
struct ConsoleCommandTest : testing::Test {
  Console console;
  Stream* root = nullptr;
  AnswerTerminal answers;
  // TearDown runs even when SetUp stops at its assertion; with -1 here and a null root it then has
  // nothing of its own to release.
  int fds[2] = {-1, -1};

  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ConsoleProbe::Attach(console, fds[0], 8);
    root = new Stream(fds[1], fds[1]);
    // The messages expected below begin with this prefix.
    info_prefix = "CONSOLE 0: ";
    info_level = 0;
    // Readline::line is shared by the whole program and now points into this fixture; TearDown
    // takes the pointer back before the fixture is destroyed.
    Readline::line.SetTerminal(&answers);
  }
  void TearDown() override {
    Readline::line.SetTerminal(nullptr);
    delete root;
    close(fds[0]);
    close(fds[1]);
  }

  // Runs one line as the input thread does; a syntax error comes back as
  // "NNN near: text".
  std::string Run(const std::string& line, std::string answer = "") {
    // Each line starts with its own answers. With none given, a question meets the end of input at
    // once.
    answers.keys = answer;
    answers.next = 0;
    return capture_stdout([&] {
      try {
        console.ParseCommandLine(line.c_str());
      } catch (Token& token) {
        // The error text starts with "5270-" and the number; skipping five characters and printing
        // three turns 5270-516 into "516". The cursor gives the rest of the line from the
        // offending token, so "group a = 5:2" yields "516 near: 2".
        std::printf("%.3s near: %s", token.Error() + 5, token.Cursor());
      }
    });
  }

  bool FramePending() {
    // A timeout of zero only asks whether something is there, so a line that sends nothing does
    // not block the test.
    struct pollfd p = {fds[1], POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }
  // Takes the frames sent since the last call. Tests also call it just to discard the frames of
  // their preparation, which would otherwise show up in the next comparison.
  std::vector<Frame> Frames() {
    std::vector<Frame> out;
    while (FramePending()) {
      Frame f;
      *root >> f.group >> f.console >> f.type;
      // The type decides what follows: a text after ':', a group after 'G', and nothing for the
      // others. Reading anything else would leave the stream out of step for the next frame.
      if (f.type == ':') *root >> f.text;
      if (f.type == 'G') {
        Group g;
        *root >> g;
        f.ids = g.GetStr();
      }
      *root >> endl;
      out.push_back(f);
    }
    return out;
  }
  // A command for the clients is two frames to the same group, 'Z' and then the text.
  std::vector<Frame> ClientCommand(const std::string& text, const std::string& group = "all") {
    return {Frame{group, 0, 'Z', "", ""}, Frame{group, 0, ':', text, ""}};
  }
  int Status() { return ConsoleProbe::Status(console); }
  void SetStatus(int s) { ConsoleProbe::Status(console) = s; }
  std::string GroupText(const std::string& name) {
    Group* g = ConsoleProbe::Groups(console).FindGroup(name);
    // A missing name gives "(none)", while a group that exists but is empty gives an empty text;
    // the group tests need to tell the two apart.
    return g ? g->GetStr() : "(none)";
  }
};

// Command words may be shortened, but a longer word such as "helpme" is no command and goes to the
// clients. A leading ':' forces that and is itself removed, with the blanks after it kept. A quote
// that is never closed is reported, yet the line is sent whole. Words of the interrupt state such
// as "send" and "leave" are plain client text here.
TEST_F(ConsoleCommandTest, LinesGoToTheCommandOrToTheClients) {
  struct {
    const char* line;
    const char* sent;     // the client command's text; null: nothing sent
    const char* printed;  // printed text that must appear
  } cases[] = {
      {"h", nullptr, "Commands:\n          help -- Show help information\n"},
      {"he", nullptr, "Topics:\n       general -- What is it?\n"},
      {"help", nullptr, "\nType 'help' followed by a command or a topic to see details.\n"},
      {"helpme", "helpme", ""},
      {"hello world", "hello world", ""},
      {":help", "help", ""},
      {":  help", "  help", ""},
      {"   ", nullptr, ""},
      {":", nullptr, ""},
      {"ls | match 'x'", "ls ", ""},
      {"ls|grep x", "ls|grep x", ""},
      {"3 ls", "3 ls", ""},
      {"./run", "./run", ""},
      {"help g", nullptr, "Group clients\n\ngroup -- show all groups.\n"},
      {"help ge", nullptr, "What is it?\n\nHERD provides an interactive control center"},
      {"help r", nullptr, "Client commands/features to avoid\n\nHERD relies on a predefined prompt"},
      {"help st", nullptr, "States of HERD and clients\n\nNormal state:\n"},
      {"help s", nullptr, "Send secondary prompt messages\n\nsend command --"},
      {"help foo", "help foo", ""},
      {"help 3", nullptr, "530 near: 3"},
      {"'abc", "'abc", "Undefined token.\n"},
      {"\"unterminated ls", "\"unterminated ls", "Undefined token.\n"},
      {"'quoted' word", "'quoted' word", ""},
      {"interrupt", "interrupt", ""},
      {"leave now", "leave now", ""},
      {"send y", "send y", ""},
  };
  for (const auto& c : cases) {
    // A sent command leaves the console RUNNING, so every row starts again from NORMAL.
    SetStatus(Console::NORMAL);
    std::string out = Run(c.line);
    // An empty expected text is found in any output, so those rows check only the frames and the
    // state.
    EXPECT_NE(out.find(c.printed), std::string::npos) << c.line << ": " << out;
    if (c.sent) {
      EXPECT_EQ(Frames(), ClientCommand(c.sent)) << c.line;
      EXPECT_EQ(Status(), Console::RUNNING) << c.line;
    } else {
      EXPECT_EQ(Frames(), std::vector<Frame>()) << c.line;
      EXPECT_EQ(Status(), Console::NORMAL) << c.line;
    }
  }
}

TEST_F(ConsoleCommandTest, FilterOfAClientCommand) {
  // Old output is put in first, so that finding none afterwards shows that a new client command
  // clears it.
  ConsoleProbe::LastOutput(console).InsertData(1, "old output\n");
  Run("ls -l | match 'x' | match \"y\"");
  EXPECT_EQ(Frames(), ClientCommand("ls -l "));
  // The line is cut at the first bar that starts a filter: what stands before it is sent,
  // including the blank, and the rest is kept from the bar on.
  EXPECT_EQ(ConsoleProbe::Pattern(console), "| match 'x' | match \"y\"");
  EXPECT_FALSE(ConsoleProbe::LastOutput(console).HasData());
  SetStatus(Console::NORMAL);
  Run("ls |  matching");  // "match" after the bar and blanks is enough
  EXPECT_EQ(Frames(), ClientCommand("ls "));
  EXPECT_EQ(ConsoleProbe::Pattern(console), "|  matching");
  SetStatus(Console::NORMAL);
  Run("echo a|b");
  EXPECT_EQ(Frames(), ClientCommand("echo a|b"));
  EXPECT_EQ(ConsoleProbe::Pattern(console), "|  matching") << "a line without a filter keeps the pattern";
}

// Each line builds on the groups left by the ones before. Group a starts as 0, 1, 2, 4; b is 3 and
// a, thus 0:4; a plus b and 5:7 becomes 0:7, with the quoted word ignored; b without 1 and 3
// leaves 0, 2, 4. Every change sends the complete new group, not the difference.
TEST_F(ConsoleCommandTest, GroupAlgebra) {
  EXPECT_EQ(Run("group a = 0:2 4"), "a:  0:2 4\n");
  EXPECT_EQ(Frames(), (std::vector<Frame>{{"a", 0, 'G', "", "0:2 4 "}}));
  EXPECT_EQ(Run("group b = 3 a"), "b:  0:4\n");
  EXPECT_EQ(Frames(), (std::vector<Frame>{{"b", 0, 'G', "", "0:4 "}}));
  EXPECT_EQ(Run("g a + b 5 : 7 'skipped'"), "a:  0:7\n");
  EXPECT_EQ(Frames(), (std::vector<Frame>{{"a", 0, 'G', "", "0:7 "}}));
  EXPECT_EQ(Run("group b - 1 3"), "b:  0 2 4\n");
  EXPECT_EQ(Frames(), (std::vector<Frame>{{"b", 0, 'G', "", "0 2 4 "}}));
  EXPECT_EQ(Run("group"), "a:  0:7\nall:  0:7\nb:  0 2 4\n");
  EXPECT_EQ(Run("group 5"), "5:  5\n");
  EXPECT_EQ(Run("group c = 6:6 7:7"), "c:  6:7\n");
  // Only the frame for c is there, so the two lines before it that merely show groups sent
  // nothing. The adjoining ranges 6:6 and 7:7 are joined into one.
  EXPECT_EQ(Frames(), (std::vector<Frame>{{"c", 0, 'G', "", "6:7 "}}));
  Run("group c - c");
  Frames();

  // Emptied by "-": sent empty, erased, and the current group falls back.
  Run("on a");
  EXPECT_EQ(Run("group a - 0:7"), "CONSOLE 0: 5270-600  Group a is empty and deleted.\n");
  EXPECT_EQ(Frames(), (std::vector<Frame>{{"a", 0, 'G', "", ""}}));
  EXPECT_EQ(GroupText("a"), "(none)");
  EXPECT_EQ(ConsoleProbe::Current(console), "all");

  // "+" of nothing to a new group adds nothing; "=" of nothing keeps it.
  EXPECT_EQ(Run("group x +"), "CONSOLE 0: 5270-601  Group x is empty and not added.\n");
  EXPECT_EQ(Frames(), std::vector<Frame>());
  EXPECT_EQ(GroupText("x"), "(none)");
  EXPECT_EQ(Run("group e ="), "e: \n");
  EXPECT_EQ(Frames(), (std::vector<Frame>{{"e", 0, 'G', "", ""}}));
  EXPECT_EQ(Run("group"), "all:  0:7\nb:  0 2 4\ne: \n");
}

// With ids 0 to 7, 8 is the first one refused. 4294967296 is 2 to the 32nd, which would become the
// valid id 0 if cut to 32 bits; 2147483647 is the largest int, where adding one for an exclusive
// end would overflow. A backward range is reported as such, error 516, even when its start is out
// of range.
TEST_F(ConsoleCommandTest, ErrorsHaveNoEffect) {
  Run("group a = 1");
  Frames();
  struct {
    const char* line;
    const char* error;
  } cases[] = {
      {"group a = 5:2", "516 near: 2"},
      {"group a = 3:2", "516 near: 2"},
      {"group a = 1:", "518 near: :"},
      {"group a = 1: 3:4", "517 near: :4"},
      {"group a = 1 : b", "511 near: b"},
      {"group a = 1: all", "518 near: : all"},
      {"group a = :3", "517 near: :3"},
      {"group a = 1,2", "517 near: ,2"},
      {"group a = 99", "515 near: "},
      {"group a = 99 1", "515 near: 1"},
      {"group a = 8", "515 near: "},
      {"group a = 6:8", "515 near: 8"},
      {"group a = 4294967296", "515 near: "},
      {"group a = 2147483647", "515 near: "},
      {"group a = 1:4294967296", "515 near: 4294967296"},
      {"group a = 1:2147483647", "515 near: 2147483647"},
      {"group a = 4294967296:5", "516 near: 5"},
      {"group a = nosuch", "511 near: nosuch"},
      {"group a + 0 nosuch", "511 near: nosuch"},
      {"group nosuch", "511 near: nosuch"},
      {"group nosuch - 1", "511 near: - 1"},
      {"group 3 = 1", "512 near: 3 = 1"},
      {"group all = 1", "513 near: all = 1"},
      {"group a * 1", "514 near: * 1"},
      {"group = 1", "510 near: = 1"},
      {"on nosuch", "550 near: nosuch"},
      {"on", "550 near: "},
      {"on 8", "550 near: 8"},
      {"on 4294967296", "550 near: 4294967296"},
      {"exit now", "540 near: now"},
      {"kquit now", "540 near: now"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.line), c.error) << c.line;
    EXPECT_EQ(Frames(), std::vector<Frame>()) << c.line;
    // Lines such as "group a + 0 nosuch" fail after a valid member; a must still hold just 1, so
    // nothing may be stored before the whole line is read.
    EXPECT_EQ(GroupText("a"), "1 ") << c.line;
    // Only "all" and "a": a failing line must not leave the name it mentions in the list.
    EXPECT_EQ(ConsoleProbe::Groups(console).size(), 2u) << c.line;
    EXPECT_EQ(ConsoleProbe::Current(console), "all") << c.line;
    EXPECT_EQ(Status(), Console::NORMAL) << c.line;
  }
}

// A client number serves as a group name without being defined, and the frames carry it as "3".
TEST_F(ConsoleCommandTest, OnChoosesTheCurrentGroupAndTheState) {
  Run("on 3");
  EXPECT_EQ(ConsoleProbe::Current(console), "3");
  EXPECT_EQ(Status(), Console::NORMAL);
  Run("ls");
  EXPECT_EQ(Frames(), ClientCommand("ls", "3"));
  // Client 3 is busy now: on a group that holds it gives the interrupt
  // state, on one that does not the normal state.
  SetStatus(Console::INTERRUPT);
  Run("group g = 2:4");
  Frames();
  Run("on g");
  EXPECT_EQ(Status(), Console::INTERRUPT);
  Run("on 5");
  EXPECT_EQ(Status(), Console::NORMAL);
  // From NORMAL back to INTERRUPT: the state is worked out anew from the clients of the chosen
  // group each time, not carried over from the previous one.
  Run("on g");
  EXPECT_EQ(Status(), Console::INTERRUPT);
  EXPECT_EQ(ConsoleProbe::Current(console), "g");
}

// A group made empty by "=" is kept and can be chosen, so the check has to come when a command is
// about to be sent. The console stays NORMAL because no client was given work.
TEST_F(ConsoleCommandTest, CommandOnAnEmptyGroupIsNotSent) {
  Run("group a =");
  Run("on a");
  Frames();
  EXPECT_EQ(Run("echo x"), "CONSOLE 0: Group a has no clients: the command is not sent.\n");
  EXPECT_EQ(Frames(), std::vector<Frame>());
  EXPECT_EQ(Status(), Console::NORMAL);
}

// After "send", "interrupt" or "leave" the ready flag decides the next state: NORMAL when it is
// set, RUNNING when it is not. "send" passes on one word only, "two" out of "two words"; a quoted
// text counts as one word and keeps its quotes. It goes out as a ':' frame without the 'Z' of a
// normal command. Refused lines leave the state at INTERRUPT.
TEST_F(ConsoleCommandTest, InterruptState) {
  struct {
    const char* line;
    bool ready;
    std::vector<Frame> sent;
    int state;
    const char* printed;
  } cases[] = {
      {"send y", false, {{"all", 0, ':', "y", ""}}, Console::RUNNING, ""},
      {"s y", true, {{"all", 0, ':', "y", ""}}, Console::NORMAL, ""},
      {"send two words", false, {{"all", 0, ':', "two", ""}}, Console::RUNNING, ""},
      {"send 'a b'", false, {{"all", 0, ':', "'a b'", ""}}, Console::RUNNING, ""},
      {"send", false, {}, Console::INTERRUPT, "501 near: "},
      {"ls -l", false, {}, Console::INTERRUPT,
       "CONSOLE 0: 5270-503  Use 'send ls -l' to send secondary prompt messages.\n"},
      {":ls", false, {}, Console::INTERRUPT, "5270-503  Use 'send :ls' to"},
      {"helpme", false, {}, Console::INTERRUPT, "5270-503  Use 'send helpme' to"},
      {"match", false, {}, Console::INTERRUPT, "500 near: match"},
      {"toggle broadcast", false, {}, Console::INTERRUPT, "500 near: broadcast"},
      {"toggle interval 5", false, {}, Console::INTERRUPT, ""},
      {"interrupt", false, {{"all", 0, 'I', "", ""}}, Console::RUNNING, ""},
      {"i", true, {{"all", 0, 'I', "", ""}}, Console::NORMAL, ""},
      {"interrupt all", false, {}, Console::INTERRUPT, "540 near: all"},
      {"leave", false, {}, Console::RUNNING, ""},
      {"l", true, {}, Console::NORMAL, ""},
      {"leave x", false, {}, Console::INTERRUPT, "540 near: x"},
      {"help leave", false, {}, Console::INTERRUPT, "leave -- To leave interrupt state.\n"},
      {"group", false, {}, Console::INTERRUPT, "all:  0:7\n"},
  };
  for (const auto& c : cases) {
    SetStatus(Console::INTERRUPT);
    // A line may change the state, so both it and the flag are set again for every row.
    ConsoleProbe::Ready(console) = c.ready;
    std::string out = Run(c.line);
    EXPECT_NE(out.find(c.printed), std::string::npos) << c.line << ": " << out;
    EXPECT_EQ(Frames(), c.sent) << c.line;
    EXPECT_EQ(Status(), c.state) << c.line;
  }
}

TEST_F(ConsoleCommandTest, Toggles) {
  // The rows keep pointers into this string, so it has to outlive the table.
  const std::string help = "toggle < broadcast | <color|bcolor> <name> | interval <second> >\n\ntoggle broadcast --";
  struct {
    const char* line;
    const char* printed;
  } cases[] = {
      {"toggle interval 31", help.c_str()},
      {"toggle interval -1", help.c_str()},
      {"toggle interval 99999999999", help.c_str()},
      {"toggle interval", help.c_str()},
      {"toggle", help.c_str()},
      {"toggle x", help.c_str()},
      {"toggle 3", help.c_str()},
      {"toggle color", help.c_str()},
      {"toggle color nosuch", help.c_str()},
      {"toggle color 'green'", help.c_str()},
      {"toggle color gra", "color is set to gray.\n"},
      {"toggle bc yellow", "color is set to yellow.\n"},
      {"toggle b", "broadcast mode On .\n"},
      {"t broadcast extra words", "broadcast mode Off .\n"},
  };
  for (const auto& c : cases) {
    std::string out = Run(c.line);
    // Only the beginning is compared, as the help text goes on after the part given here.
    EXPECT_EQ(out.substr(0, std::string(c.printed).size()), c.printed) << c.line;
  }
  // None of the refused intervals, 31, -1 or one too large for an int, has replaced the 3 that the
  // console starts with.
  EXPECT_EQ(ConsoleProbe::Interval(console), 3);
  EXPECT_STREQ(console.L_COLOR, "\33[1;38m");
  EXPECT_STREQ(console.B_COLOR, "\33[1;33m");
  // Two toggles, On and then Off, bring the mode back to where it began.
  EXPECT_FALSE(ConsoleProbe::Broadcast(console));
  // 0 and 30 are the ends of the accepted range; success prints nothing.
  EXPECT_EQ(Run("toggle interval 0"), "");
  EXPECT_EQ(ConsoleProbe::Interval(console), 0);
  Run("toggle interval 30");
  EXPECT_EQ(ConsoleProbe::Interval(console), 30);
  Run("toggle color b");
  EXPECT_STREQ(console.L_COLOR, "\33[1;30m") << "b is black, the first colour";
  EXPECT_EQ(Frames(), std::vector<Frame>());
}

TEST_F(ConsoleCommandTest, MatchPrintsTheLastOutput) {
  AggregatorList& last = ConsoleProbe::LastOutput(console);
  for (int id = 0; id < 5; id++) last.InsertData(id, ("/tmp/w" + std::to_string(id) + "\n").c_str());
  last.InsertData(7, "same\n");
  // Client 7 came before client 6 with the same text; the two are still printed as one entry,
  // "6:7".
  last.InsertData(6, "same\n");
  EXPECT_EQ(Run("match 'w[13]'"), "1 |   /tmp/w1\n3 |   /tmp/w3\n");
  // Filters work one after the other: 'w' keeps the lines of clients 0 to 4 and drops "same", then
  // '[24]' leaves those of 2 and 4.
  EXPECT_EQ(Run("m 'w' | match '[24]'"), "2 |   /tmp/w2\n4 |   /tmp/w4\n");
  EXPECT_EQ(Run("match"), "0 |   /tmp/w0\n1 |   /tmp/w1\n2 |   /tmp/w2\n3 |   /tmp/w3\n4 |   /tmp/w4\n6:7 |   same\n");
  std::string help = Run("match 'x' | foo");
  // rfind with position 0 can match only at the start, so this asks whether the output begins with
  // the help text.
  EXPECT_EQ(help.rfind("Filter client command outputs with regular expression\n\nmatch -- show last", 0), 0u) << help;
  // Matching works on the output the console already holds, so the clients are not asked again.
  EXPECT_EQ(Frames(), std::vector<Frame>());
}

// The first letter of the answer decides, in either case: "Y" and "yes please" agree, while an
// empty line or the end of input declines. Only "kquit" tells the agents, with a 'Q' frame to all
// clients; "exit" ends this console without sending anything.
TEST_F(ConsoleCommandTest, QuestionsOfKquitAndExit) {
  struct {
    const char* line;
    const char* answer;
    bool quits;
    std::vector<Frame> sent;
  } cases[] = {
      {"kquit", "n\n", false, {}},
      {"kquit", "\n", false, {}},
      {"kquit", "", false, {}},  // the end of input answers no
      {"exit", "no\n", false, {}},
      {"exit", "yes\n", true, {}},
      {"e", "y\n", true, {}},
      {"kquit", "Y\n", true, {{"all", 0, 'Q', "", ""}}},
      {"k", "yes please\n", true, {{"all", 0, 'Q', "", ""}}},
  };
  for (const auto& c : cases) {
    // An agreed question leaves a console in QUIT, so each row gets its own console and socket
    // pair instead of the fixture's.
    Console fresh;
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ConsoleProbe::Attach(fresh, pair[0], 8);
    answers.keys = c.answer;
    answers.next = 0;
    std::string out = capture_stdout([&] { fresh.ParseCommandLine(c.line); });
    const char* question = c.line[0] == 'k' ? "Really want to quit (all processes)? (y/n) "
                                            : "Really want to quit (current console only)? (y/n) ";
    // The whole output is the question: the terminal of the test discards what is written to it,
    // so no echo of the answer appears.
    EXPECT_EQ(out, question) << c.line << " " << c.answer;
    EXPECT_EQ(fresh.GetStatus(), c.quits ? Console::QUIT : Console::NORMAL) << c.line << " " << c.answer;
    Stream peer(pair[1], pair[1]);
    std::vector<Frame> got;
    struct pollfd p = {pair[1], POLLIN, 0};
    while (poll(&p, 1, 0) == 1) {
      Frame f;
      peer >> f.group >> f.console >> f.type >> endl;
      got.push_back(f);
    }
    EXPECT_EQ(got, c.sent) << c.line << " " << c.answer;
    close(pair[0]);
    close(pair[1]);
  }
}

}  // namespace
