// Client processes: the output read as lines with the prompt recognised,
// the start, the descriptors a client inherits, interrupts and the end.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fdtracker.h"
#include "rclient.h"
#include "stream.h"
#include "tools.h"

namespace {

std::string ScriptedClient() {
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/../rig/herd-client";
}

// A client of the scripted program with these steps.
std::unique_ptr<Client> Start(const std::string& steps, const std::string& prompt = "$",
                              int id = 3) {
  Config config;
  config["client"] = ScriptedClient() + " " + steps;
  config["client_prompt"] = prompt;
  return std::make_unique<Client>(id, config);
}

// Pieces until the client is ready or its output ends, with their times.
struct Piece {
  std::string text;
  bool ready;
  double at;
};

std::vector<Piece> ReadUntilReady(Client& client, double limitSeconds = 10) {
  std::vector<Piece> pieces;
  const double start = microseconds();
  while (microseconds() - start < limitSeconds * 1e6) {
    std::string text;
    try {
      text = client.ReadLine();
    } catch (BrokenConnection&) {
      break;
    }
    if (!text.empty() || client.IsReady())
      pieces.push_back({text, client.IsReady(), (microseconds() - start) / 1e6});
    if (client.IsReady()) break;
    if (text.empty()) usleep(5000);
  }
  return pieces;
}

// Descriptors the test program inherited from whoever started it are no
// concern of the agent, which starts with 0 to 2 only.
void ForgetInheritedDescriptors() {
  DIR* d = opendir("/proc/self/fd");
  while (struct dirent* e = readdir(d)) {
    int fd = std::atoi(e->d_name);
    if (fd > 2 && fd != dirfd(d)) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  closedir(d);
}

// Running: there and not a zombie waiting for its new parent.
bool Running(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return false;
  char state = 0;
  int ignored = std::fscanf(f, "%*d (%*[^)]) %c", &state);
  std::fclose(f);
  return ignored == 1 && state != 'Z';
}

void End(Client& client) {
  client.Kill();
  while (client.Exists()) usleep(5000);
  client.Close();
}

struct ReadCase {
  const char* name;
  const char* steps;
  const char* prompt;
  std::vector<std::string> texts;  // every piece up to the ready one
  bool ready;
};

TEST(ClientReadLine, PromptAtEndOrStartAndPieces) {
  const std::string kilo(1023, 'x'), rest(977, 'x');
  const ReadCase cases[] = {
      {"prompt ending a line", "out:abc$\\s loop:", "$", {"abc"}, true},
      {"prompt alone", "out:$\\s loop:", "$", {""}, true},
      {"prompt starting a line", "out:(gdb)\\sinfo\\n loop:", "(gdb)", {"info\n"}, true},
      {"prompt followed by more of its line", "out:$\\stail\\n sleep:1", "$", {"tail\n"}, true},
      {"prompt in the middle", "out:a$b\\n sleep:1", "$", {"a$b\n"}, false},
      {"long output in pieces", "bytes:2000 sleep:1", "$", {kilo + "\n", rest + "\n"}, false},
      {"lines before the prompt", "out:one\\ntwo\\n$ loop:", "$", {"one\n", "two\n", ""}, true},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Start(c.steps, c.prompt);
    std::vector<Piece> pieces = ReadUntilReady(*client);
    std::vector<std::string> texts;
    for (const Piece& p : pieces) texts.push_back(p.text);
    EXPECT_EQ(texts, c.texts);
    EXPECT_EQ(client->IsReady(), c.ready);
    End(*client);
  }
}

// Waits until the client's first bytes are in the pipe, however slowly
// it starts.
void AwaitOutput(Client& client) {
  struct pollfd input = {client.FdToRead(), POLLIN, 0};
  ASSERT_EQ(poll(&input, 1, 10000), 1);
}

double CpuSeconds() {
  struct rusage use;
  getrusage(RUSAGE_SELF, &use);
  return use.ru_utime.tv_sec + use.ru_utime.tv_usec / 1e6 + use.ru_stime.tv_sec +
         use.ru_stime.tv_usec / 1e6;
}

// A line that stops at the prompt is the ready signal: complete at once.
TEST(ClientReadLine, LineStoppingAtThePromptIsCompleteAtOnce) {
  auto client = Start("out:abc$\\s\\t loop:");
  AwaitOutput(*client);
  std::string piece;
  ASSERT_TRUE(client->ReadPiece(piece));
  EXPECT_EQ(piece, "abc");
  EXPECT_TRUE(client->IsReady());
  EXPECT_EQ(client->LineDeadline(), 0);
  End(*client);
}

// Any other line that stops is complete once its wait is over, awaited on
// the descriptor without spinning.
TEST(ClientReadLine, OtherStoppedLineIsCompleteAfterItsWaitWithoutSpinning) {
  auto client = Start("out:abc$x loop:");
  AwaitOutput(*client);
  std::string piece;
  ASSERT_FALSE(client->ReadPiece(piece));
  const double deadline = client->LineDeadline();
  ASSERT_GT(deadline, 0);
  const double cpu = CpuSeconds();
  EXPECT_EQ(client->ReadLine(), "abc$x\n");
  EXPECT_GE(microseconds(), deadline);
  EXPECT_LT(CpuSeconds() - cpu, 0.05);
  EXPECT_FALSE(client->IsReady());
  End(*client);
}

TEST(ClientReadLine, NothingWaitingGivesEmptyAtOnceAndReadPieceNeverWaits) {
  auto client = Start("sleep:2 loop:");
  double start = microseconds();
  EXPECT_EQ(client->ReadLine(), "");
  EXPECT_LT(microseconds() - start, 400000);  // well below the 500 ms line wait
  EXPECT_FALSE(client->IsReady());
  End(*client);

  client = Start("out:abc loop:");
  AwaitOutput(*client);
  std::string piece;
  start = microseconds();
  EXPECT_FALSE(client->ReadPiece(piece));  // started, not complete yet
  EXPECT_LT(microseconds() - start, 400000);
  EXPECT_GT(client->LineDeadline(), 0);
  End(*client);
}

TEST(ClientReadLine, EndOfOutputGivesTheLastPieceThenBreaks) {
  auto client = Start("out:last");
  std::vector<Piece> pieces = ReadUntilReady(*client);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].text, "last\n");
  EXPECT_THROW(client->ReadLine(), BrokenConnection);
  while (client->Exists()) usleep(5000);
  client->Close();
}

TEST(ClientStart, WordsSplitAtBlanksAndTabsWithoutQuoting) {
  auto client = Start("args  -a\t-b");
  std::vector<Piece> pieces = ReadUntilReady(*client);
  std::vector<std::string> texts;
  for (const Piece& p : pieces) texts.push_back(p.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"[args]\n", "[-a]\n", "[-b]\n"}));
  End(*client);
}

TEST(ClientStart, MissingProgramEndsItsOutputAtOnce) {
  Config config;
  config["client"] = "/nonexistent/herd-no-such-client -x";
  config["client_prompt"] = "$";
  Client client(1, config);
  EXPECT_GT(client.GetClientPid(), 0);
  EXPECT_THROW(ReadUntilReady(client).empty() ? client.ReadLine() : "", BrokenConnection);
  while (client.Exists()) usleep(5000);
  EXPECT_FALSE(client.Exists());
  client.Close();
}

// A client gets its two pipes on 0 to 2 and nothing else of the agent,
// also after an earlier client's descriptors were closed and reused.
TEST(ClientStart, InheritsOnlyItsPipes) {
  ForgetInheritedDescriptors();
  auto first = Start("loop:$");
  End(*first);
  first.reset();
  int stray = open("/dev/null", O_RDONLY);  // without close-on-exec
  fdTracker.Add(stray);
  Config config;
  config["client"] = "sh -c ls${IFS}/proc/$$/fd;echo${IFS}$;exec${IFS}cat";
  config["client_prompt"] = "$";
  auto client = std::make_unique<Client>(4, config);
  std::vector<Piece> listed = ReadUntilReady(*client);
  ASSERT_TRUE(client->IsReady());
  std::set<std::string> fds;
  for (const Piece& p : listed)
    if (!p.text.empty()) fds.insert(p.text.substr(0, p.text.size() - 1));
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
  fds.clear();
  std::string dir = "/proc/" + std::to_string(client->GetClientPid()) + "/fd";
  DIR* d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr);
  while (struct dirent* e = readdir(d))
    if (e->d_name[0] != '.') fds.insert(e->d_name);
  closedir(d);
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
  // The pipes still work: a line goes in and comes back.
  client->Write("ping\n", 5);
  EXPECT_FALSE(client->IsReady());
  std::vector<Piece> pieces = ReadUntilReady(*client);
  ASSERT_FALSE(pieces.empty());
  EXPECT_EQ(pieces[0].text, "ping\n");
  End(*client);
  fdTracker.Remove(stray);
  close(stray);
}

TEST(ClientEnd, KillReachesTheClientsChildrenAndReaps) {
  Config config;
  // The words of a client line hold no blanks: ${IFS} stands in for them.
  config["client"] = "sh -c " + std::string("sleep${IFS}30&echo${IFS}$;wait");
  config["client_prompt"] = "$";
  Client client(2, config);
  ReadUntilReady(client);
  ASSERT_TRUE(client.IsReady());
  std::string children;
  ASSERT_EQ(find_child(client.GetClientPid(), children), 1);
  pid_t sleeper = std::stoi(children);
  EXPECT_TRUE(client.Exists());
  client.Kill();
  while (client.Exists()) usleep(5000);
  usleep(100000);
  EXPECT_FALSE(Running(sleeper));
  client.Kill();  // an ended, reaped client: nothing happens
  EXPECT_FALSE(client.Exists());
  client.Close();
}

// The interrupt command runs only while the client is busy.
TEST(ClientEnd, InterruptRunsOnlyWhenNotReady) {
  char marker[] = "/tmp/herd-interrupt-XXXXXX";
  int fd = mkstemp(marker);
  close(fd);
  unlink(marker);
  auto client = Start("loop:$");
  ReadUntilReady(*client);
  ASSERT_TRUE(client->IsReady());
  client->Interrupt(std::string("touch ") + marker);
  struct stat st;
  EXPECT_NE(stat(marker, &st), 0);
  client->Write("busy\n", 5);
  client->Interrupt("");
  client->Interrupt(std::string("touch ") + marker);
  EXPECT_EQ(stat(marker, &st), 0);
  unlink(marker);
  End(*client);
}

TEST(FdTrackerTest, CloseAllClosesOnlyWhatIsStillTracked) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FdTracker tracker;
  tracker.Add(fds[0]);
  tracker.Add(fds[1]);
  tracker.Add(-1);
  tracker.Add(FD_SETSIZE);
  tracker.Remove(fds[1]);
  EXPECT_TRUE(tracker.Has(fds[0]));
  EXPECT_FALSE(tracker.Has(fds[1]));
  tracker.CloseAll();
  EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
  EXPECT_NE(fcntl(fds[1], F_GETFD), -1);
  EXPECT_FALSE(tracker.Has(fds[0]));
  close(fds[1]);
}

}  // namespace
