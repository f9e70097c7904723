/*
 * Runs a console session on two threads. The input thread reads lines in DownStreamHandler and
 * writes commands to the agent; the message thread listens in UpStreamHandler, collects the
 * agent's frames and prints them. They meet in the atomic status and commandEnd, in the groups,
 * readiness and prompt under guard, and in the last output under its own lock. Waiting threads are
 * roused through two pipes, which signal handlers can write to as well. QUIT is final, and the
 * message thread is joined before the connection is closed.
 */
#include "rconsole.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "assertion.h"
#include "ccommand.h"
#include "waits.h"
#include "header.h"
#include "message.h"
#include "readline.h"
#include "syscall_check.h"
#include "tools.h"

Console* signalCatcher = nullptr;

namespace {

void make_wake_pipe(int fds[2]) {
  // Non-blocking at both ends: drain stops when the pipe is empty, and a signal handler cannot
  // hang on a full one.
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == -1) syscall_failed(-1, "pipe2", {fds}, "!=-1");
}

// Runs inside signal handlers too, so it restores errno for the code that was interrupted. A
// failed write to a full pipe loses nothing, since the pipe is then readable anyway.
void wake(int fd) {
  int saved = errno;
  char byte = 1;
  while (::write(fd, &byte, 1) == -1 && errno == EINTR) {
  }
  errno = saved;
}

// Waits until one of the descriptors is readable, or `ms` milliseconds
// (-1: no limit); true when one is.
bool wait_readable(std::initializer_list<int> fds, int ms) {
  // Room for four descriptors; a longer list would write past the array. A closed connection also
  // ends the wait, as poll reports hang-ups unasked.
  struct pollfd set[4];
  nfds_t n = 0;
  for (int fd : fds) set[n++] = {fd, POLLIN, 0};
  for (;;) {
    int rc = poll(set, n, ms);
    if (rc >= 0) return rc > 0;
    if (errno != EINTR) syscall_failed(rc, "poll", {set, int(n), ms}, "!=-1 || errno==EINTR");
  }
}

void drain(int fd) {
  char bytes[64];
  while (::read(fd, bytes, sizeof bytes) > 0) {
  }
}

// The characters at which printed output is cut into completion words;
// the line ends too, so that no word carries a newline into a typed line.
bool is_word_delimiter(char c) {
  return c != '\0' && std::strchr(" \t\n\r+=-/\\<>()[]{}.,;|*&%!?#'@\"", c) != nullptr;
}

bool c_isprint(unsigned char c) { return c >= 0x20 && c < 0x7f; }

}  // namespace

Console::Console()
    : sessionNum(0),
      sessionKey(-1),
      myConsoleId(-1),
      currentGroupName("all"),
      consoleId(-1),
      interval(3),
      patternDone(false),
      broadcast(false),
      status(NORMAL),
      ready(false),
      commandEnd(END_NONE),
      commandHold(nullptr),
      exitStatus(0),
      connected(false),
      serverFd(-1) {
  std::snprintf(L_COLOR, sizeof L_COLOR, "\33[1;32m");
  std::snprintf(B_COLOR, sizeof B_COLOR, "\33[1;35m");
  std::snprintf(END_COLOR, sizeof END_COLOR, "\33[00m");
  make_wake_pipe(stateWake);
  make_wake_pipe(quitWake);
  // AddTabContext reads lastOutput, so its callers hold this lock. The call here offers the
  // command and topic names for completion before any output exists.
  std::lock_guard<std::mutex> hold(lastOutputlock);
  AddTabContext();
}

Console::~Console() {
  // QUIT makes the message thread leave its loop, so the join ends. The catcher is cleared before
  // the pipes are closed, because the signal handlers stay installed and would otherwise write to
  // closed descriptors.
  SetStatus(QUIT);
  if (messageThread.joinable()) messageThread.join();
  if (signalCatcher == this) signalCatcher = nullptr;
  for (int fd : {stateWake[0], stateWake[1], quitWake[0], quitWake[1]}) close(fd);
}

// Moves to a new status unless the console has quit. A failed exchange reloads `from`, so the loop
// retries with the current value, and afterwards `from` holds the status that was replaced. It is
// called from signal handlers and keeps to atomics, write and shutdown.
void Console::SetStatus(int to) {
  int from = status.load();
  while (from != QUIT && !status.compare_exchange_weak(from, to)) {
  }
  if (from == QUIT) return;
  // The status is changed before the byte is written, so a thread that wakes up sees the new
  // value.
  if (from == RUNNING && to != RUNNING) wake(stateWake[1]);
  if (to == QUIT) {
    // This pipe is never drained: after QUIT, each later wait that includes it returns at once.
    wake(quitWake[1]);
    int fd = serverFd;
    // Ends a read the message thread may be blocked in, while the sending side stays open for
    // MT_COMMAND_QUIT.
    if (fd >= 0) shutdown(fd, SHUT_RD);
  }
}

void Console::GetArguments(Argument& arg) {
  info_level = 0;
  sessionKey = -1;
  const char* number = arg.arguments.at(0);
  bool digits = *number != '\0';
  long long value = 0;
  for (const char* p = number; *p && digits; p++) {
    if (!c_isdigit(static_cast<unsigned char>(*p))) digits = false;
    // Adding stops once the value is past INT_MAX, so a long number cannot overflow and is still
    // reported as too large.
    if (value <= INT_MAX) value = value * 10 + (*p - '0');
  }
  errno = 0;
  if (!digits) Error("session number must be all digits");
  if (value > INT_MAX) Error("session number must be at most %d", INT_MAX);
  sessionNum = int(value);
  serverHost = "/tmp/.herdsock." + std::to_string(sessionNum);
  for (const auto& option : arg.options) {
    if (option.first == 'i') info_level = option.second;
    if (option.first == 'k') sessionKey = option.second;
  }
}

// Runs before Handshake, which writes the session key to whoever serves the socket.
void Console::CheckServerOwner() {
  uid_t owner = server.PeerUid();
  if (owner == geteuid() || owner == 0) return;
  errno = 0;
  Error("The console socket %s is served by user id %d, not by this user or root.",
        serverHost.c_str(), int(owner));
}

void Console::Handshake() {
  info(1, "Tell server who I am\n");
  server << sessionKey << endl;
  // The quit pipe is watched too, so that a signal ends the wait for the reply. Initialize then
  // finds QUIT and starts no message thread.
  if (!wait_readable({server.FdToRead(), quitWake[0]}, consoleWaits.handshakeMilliseconds)) {
    errno = 0;
    Error("The root agent at %s did not answer.", serverHost.c_str());
  }
  if (status == QUIT) return;
  server >> myConsoleId >> endl;
  info(1, "Got the assigned console id %d\n", myConsoleId);
  // A negative id is a refusal: -1 for a wrong session key, -2 for too many consoles, and others
  // are treated as a faulty reply. The group of all clients follows only after a valid id.
  if (myConsoleId == -1) {
    info(1, "Session key does not match\n");
    Error(220, sessionKey);
  }
  if (myConsoleId == -2) {
    info(1, "The connection limit has reached\n");
    Error(221);
  }
  if (myConsoleId < 0) {
    errno = 0;
    Error("The root agent sent the console id %d.", myConsoleId);
  }
  Group all;
  server >> all >> endl;
  groupList["all"] = all;
}

void Console::Initialize(Argument& arg) {
  GetArguments(arg);
  currentGroupName = "all";

  // Installed before the connection attempts, so that a signal while the
  // console waits for the root agent ends it in order, terminal restored.
  signalCatcher = this;
  struct sigaction action = {};
  action.sa_handler = CatchSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);

  info(1, "Connecting to %s ...\n", serverHost.c_str());
  bool reached = false;
  // Each call makes a single attempt, so a signal that sets QUIT is noticed between attempts.
  for (int attempt = 0; attempt < consoleWaits.connectAttempts && !reached && status != QUIT;
       attempt++)
    reached = server.Connect(serverHost, 1) == 0;
  if (status == QUIT) return;
  if (!reached) Error(130, consoleWaits.connectAttempts);
  connected = true;
  // Stored before the status is tested again: a signal that came earlier found -1 in SetStatus and
  // had no socket to shut down.
  serverFd = server.FdToRead();
  if (status == QUIT) shutdown(serverFd, SHUT_RD);  // ended meanwhile
  info(1, "Connected\n");
  CheckServerOwner();

  info_prefix = "CONSOLE: ";
  try {
    Handshake();
    // All clients count as ready at the start, so the first prompt is the normal one.
    for (ClientId id : groupList["all"]) readyList[id] = true;
    // Static: main still prints with the prefix after the console is gone.
    static char prefix[32];
    std::snprintf(prefix, sizeof prefix, "CONSOLE %d: ", myConsoleId);
    info_prefix = prefix;
    if (info_level == 0) {
      // Standard error goes to /dev/null, so that descriptor 2 is never
      // handed to a socket or a file opened later.
      int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (null >= 0) {
        dup2(null, STDERR_FILENO);
        close(null);
      }
    }
    listener = std::make_unique<Listener>();
    // Registers this console for OnData and OnConnectionBroken, which then run in the message
    // thread while it listens.
    listener->Add(&server, this);
    if (status != QUIT) {
      messageThread = std::thread(wthread, this);
      DownStreamHandler();
    }
  } catch (Error& error) {
    error.Show(true);
    exitStatus = 1;
  } catch (BrokenConnection&) {
    // Unlike an Error, which is shown here, a lost connection is passed on for main to report,
    // after the message thread has ended.
    SetStatus(QUIT);
    if (messageThread.joinable()) messageThread.join();
    throw;
  }
  SetStatus(QUIT);
  // The message thread reads from the server stream, so it must be gone before the stream is
  // closed.
  if (messageThread.joinable()) messageThread.join();
  serverFd = -1;
  server.Close();
  server.Redirect(-1, -1);
}

// Returns once the status leaves RUNNING. The pipe is emptied before the status is tested again; a
// change after that test leaves a new byte, so no wake-up is lost.
void Console::WaitWhileRunning() {
  while (status == RUNNING) {
    wait_readable({stateWake[0], quitWake[0]}, -1);
    drain(stateWake[0]);
  }
}

// Holds the prompt back after a command has ended until UpStreamHandler has printed its output and
// set commandEnd to END_NONE. An interrupt or QUIT ends the wait early.
void Console::AwaitCommandEnd() {
  while (status == NORMAL && commandEnd != END_NONE) {
    wait_readable({stateWake[0], quitWake[0]}, -1);
    drain(stateWake[0]);
  }
}

// Gives "(all) " or, in the interrupt state, "(all:int) ". The caller holds guard, since both
// threads build the prompt.
void Console::BuildPrompt() {
  prompt = "(" + currentGroupName + (status == INTERRUPT ? ":int" : "") + ") ";
}

void Console::DownStreamHandler() {
  Readline::Initialize();
  while (status != QUIT) {
    WaitWhileRunning();
    AwaitCommandEnd();
    if (status == QUIT) break;
    std::string shown;
    {
      // The prompt is copied, because TakeBroken may rebuild it in the other thread while the user
      // types.
      std::lock_guard<std::mutex> hold(guard);
      BuildPrompt();
      shown = prompt;
    }
    const char* line = Readline::ReadCommandLine(shown);
    if (Readline::InputEnded()) {
      // The end of input is taken as "exit" answered yes.
      if (status != QUIT) info(1, "Exit this console.\n");
      SetStatus(QUIT);
      break;
    }
    try {
      int now = status;
      if (now == NORMAL) {
        // From here on ready speaks for the new command. In the interrupt state it is kept,
        // because the interrupted command may have ended meanwhile and LeaveInterrupt has to know.
        ready = false;
        ParseCommandLine(line);
      } else if (now == INTERRUPT) {
        ParseCommandLine(line);
      }
    } catch (Token& token) {
      info(0, 800, token.Error(), token.Cursor());
    }
  }
}

void* Console::wthread(void* console) {
  static_cast<Console*>(console)->UpStreamHandler();
  return nullptr;
}

void Console::UpStreamHandler() {
  double lastPrint = microseconds();
  try {
    while (status != QUIT) {
      listener->Listen(consoleWaits.listenMicroseconds);
      // Output that arrives during an interrupt is collected but not printed until the state is
      // left.
      if (status == INTERRUPT) continue;
      // Read before printing: output received ahead of the end is then in the lists, and
      // PrintOutput below puts it out before the prompt is released.
      const bool ended = commandEnd == END_ARRIVED;
      // While a command runs, output is gathered and printed once per interval, 3 seconds unless
      // toggled. Readiness or the command's end prints it without waiting.
      if (ready || ended || microseconds() - lastPrint > double(interval) * 1000000.0) {
        PrintOutput();
        lastPrint = microseconds();
      }
      // The command's output is out: the input thread may show the prompt.
      int arrived = END_ARRIVED;
      if (ended && commandEnd.compare_exchange_strong(arrived, END_NONE)) wake(stateWake[1]);
    }
    PrintOutput();  // what arrived with the end is not lost
  } catch (BrokenConnection&) {
    info(0, 801);
    exitStatus = 1;
    SetStatus(QUIT);
  } catch (Error& error) {
    error.Show(true);
    exitStatus = 1;
    SetStatus(QUIT);
  }
}

// Ctrl-C at an idle prompt does nothing. SIGPIPE has no branch either; having a handler is enough
// to turn a write to a closed connection into an error instead of the end of the process.
void Console::SignalHandler(int sig) {
  if (sig == SIGINT && !connected) {
    SetStatus(QUIT);  // still waiting for the root agent: give up
  } else if (sig == SIGINT) {
    // Running, or Normal while the prompt still waits for the command's
    // end: the interrupt state.
    int expected = RUNNING;
    // A failed exchange leaves the actual status in expected, which the second condition then
    // tests. Exchanges are used so that a QUIT set at the same moment is not overwritten.
    if (status.compare_exchange_strong(expected, INTERRUPT) ||
        (expected == NORMAL && commandEnd != END_NONE &&
         status.compare_exchange_strong(expected, INTERRUPT)))
      wake(stateWake[1]);
  } else if (sig == SIGTERM || sig == SIGHUP) {
    SetStatus(QUIT);
  }
}

void Console::CatchSignal(int sig) {
  if (signalCatcher) signalCatcher->SignalHandler(sig);
}

void Console::OnData(Stream* stream) {
  if (stream == &server) ProcessAgentMessage(stream);
}

bool Console::OnConnectionBroken(Stream* stream) {
  info(1, "Connection to the server %s is broken\n", serverHost.c_str());
  // A connection that is still there broke on a message it could not read.
  char next;
  // A return of 0 means that the agent closed the connection, and exitStatus stays as it is.
  // Waiting data or EAGAIN means it is still open, so the message itself was at fault.
  ssize_t peeked = recv(stream->FdToRead(), &next, 1, MSG_PEEK | MSG_DONTWAIT);
  if ((peeked > 0 || (peeked < 0 && errno == EAGAIN)) && exitStatus == 0) {
    info(0, "The root agent sent a message that cannot be read.\n");
    exitStatus = 1;
  }
  SetStatus(QUIT);
  // Commands write to the server stream with guard held, so the stream is not closed in the middle
  // of one. serverFd is cleared first, so that it never names a closed descriptor.
  std::lock_guard<std::mutex> hold(guard);
  serverFd = -1;
  stream->Close();
  stream->Redirect(-1, -1);
  return true;
}

// Starts each message to the agent with the group it concerns and this console's id; the caller
// adds the type, the contents and endl.
Stream& Console::Header(const std::string& name) {
  return server << name << myConsoleId;
}

Stream& Console::AgentBroadcast() { return Header(currentGroupName); }

void Console::BroadcastGroupUpdate(const std::string& name) {
  Group* group = groupList.FindGroup(name);
  HERD_ASSERT(group != nullptr);
  Header(name) << MT_COMMAND_GROUP << *group << endl;
}

void Console::ZeroReadyList(const std::string& name) {
  Group* group = groupList.FindGroup(name);
  HERD_ASSERT(group != nullptr);
  Header(name) << MT_COMMAND_ZEROREADY << endl;
  for (ClientId id : *groupList.FindGroup(currentGroupName)) readyList[id] = false;
}

// Ready when no member is known to be busy; an unknown or empty group counts as ready. A client
// without an entry gets one as not ready, and the loop goes on after a busy client so that the
// rest get theirs too. Callers hold guard.
bool Console::IsReady(const std::string& name) {
  Group* group = groupList.FindGroup(name);
  if (!group) return true;
  bool all = true;
  for (ClientId id : *group) {
    auto entry = readyList.find(id);
    if (entry == readyList.end()) {
      readyList[id] = false;
      all = false;
    } else if (!entry->second) {
      all = false;
    }
  }
  return all;
}

void Console::SetCurrentGroup(const std::string& name) {
  if (name != currentGroupName) currentGroupName = name;
}

// A group that the loss empties goes; one the user left empty stays.
void Console::RemoveGroup(Group& broken) {
  for (auto it = groupList.begin(); it != groupList.end();) {
    const bool held = !it->second.Empty();
    it->second.Delete(broken);
    it = held && it->second.Empty() ? groupList.erase(it) : std::next(it);
  }
  if (!groupList.FindGroup("all")) {
    info(0, 803);
    std::fflush(stdout);
    SetStatus(QUIT);
  }
}

// Prints and empties the collected lists: other consoles' output first, then this console's own,
// filtered by the pattern. The settings are copied under guard and the printing is done without
// it, so a slow terminal does not hold up commands.
void Console::PrintOutput() {
  // `toggle` changes the colours and a client command the pattern.
  std::string filter, ownColor, otherColor;
  bool done;
  {
    std::lock_guard<std::mutex> hold(guard);
    filter = pattern;
    done = patternDone;
    ownColor = L_COLOR;
    otherColor = B_COLOR;
  }
  if (baggregatorList.HasData()) {
    std::fputs(otherColor.c_str(), stdout);
    baggregatorList.PrintData();
    std::fputs(END_COLOR, stdout);
    baggregatorList.FreeData();
  }
  if (aggregatorList.HasData()) {
    std::fputs(ownColor.c_str(), stdout);
    aggregatorList.MatchPrintData(filter.c_str());
    std::fputs(END_COLOR, stdout);
    {
      std::lock_guard<std::mutex> hold(lastOutputlock);
      // Kept for the `match` command and for completion, and copied before the list is emptied.
      lastOutput.InsertData(aggregatorList);
      AddTabContext();
    }
    aggregatorList.FreeData();
  }
  std::fflush(stdout);
  if (done) {
    std::lock_guard<std::mutex> hold(guard);
    // Tested again, since a new command may have set its own pattern during the printing and
    // lowered the flag.
    if (patternDone) pattern.clear();
    patternDone = false;
  }
}

// Offers words from the last output for completion, then the console's own names. From "argc = 12,
// next_frame" it takes argc and next_frame; 12 is left out because it starts with a digit, and
// single characters are skipped. The caller holds lastOutputlock.
void Console::AddTabContext() {
  Aggregator* entry;
  for (int index = 0; lastOutput.GetAggregator(index, &entry) == 0; index++) {
    const std::string& text = entry->ReadValue();
    size_t at = 0;
    while (at < text.size()) {
      while (at < text.size() && is_word_delimiter(text[at])) at++;
      size_t end = at;
      while (end < text.size() && !is_word_delimiter(text[end])) end++;
      std::string word = text.substr(at, end - at);
      at = end;
      if (word.size() < 2) continue;
      unsigned char first = static_cast<unsigned char>(word[0]);
      if (c_isspace(first) || c_isdigit(first) || !c_isprint(first)) continue;
      Readline::AddContext(word);
    }
  }
  auto offer = [](const char* name) {
    std::string word = name;
    Readline::AddContext(word);
  };
  for (int i = 0; i < numCmds; i++) offer(cmdList[i].name);
  for (int i = 0; i < numTopics; i++) offer(topicList[i].name);
  for (int i = 0; i < numColors; i++) offer(colorList[i].name);
  for (int i = 0; i < numToggles; i++) offer(toggleList[i]);
}

void Console::ShowError(const Error& error) { error.Show(true); }

// The frame is read whole before the guard is taken: a root that stops in
// the middle of one holds up this thread alone, never the commands.
void Console::ProcessAgentMessage(Stream* stream) {
  char type;
  *stream >> consoleId >> type;
  info(1, "The feedback is for console %d\n", consoleId);
  switch (type) {
    case MT_CLIENT_BROKEN: {
      Group broken;
      *stream >> broken >> endl;
      TakeBroken(broken);
      break;
    }
    case MT_CLIENT_DATA:
      if (consoleId == myConsoleId) {
        *stream >> aggregatorList >> endl;
      } else if (broadcast) {
        *stream >> baggregatorList >> endl;
      } else {
        // The contents must be read even when unwanted, or the next frame would start in the
        // middle of this one.
        AggregatorList dropped;
        *stream >> dropped >> endl;
      }
      break;
    case MT_CLIENT_ERROR: {
      Error error;
      *stream >> error >> endl;
      if (consoleId == myConsoleId || broadcast) ShowError(error);
      break;
    }
    case MT_CLIENT_READYLIST: {
      int id, flag;
      *stream >> id >> flag >> endl;
      TakeReadyFlag(id, flag != 0);
      break;
    }
    case MT_CLIENT_QUIT:
      *stream >> endl;
      info(1, "Received a quit signal.\n");
      SetStatus(QUIT);
      break;
    case MT_CLIENT_READY:
      *stream >> endl;
      info(1, "Received a ready signal for console %d.\n", consoleId);
      if (consoleId == myConsoleId) TakeReady();
      break;
    default:
      // Frames carry no length: after an unknown type the stream cannot be
      // followed any more, and the console ends as on a lost connection.
      info(0, "Unknown message type %d from the root agent.\n", int(static_cast<unsigned char>(type)));
      exitStatus = 1;
      throw BrokenConnection();
  }
}

void Console::TakeBroken(Group& broken) {
  std::lock_guard<std::mutex> hold(guard);
  for (ClientId id : broken) {
    info(0, 804, id);
    std::fflush(stdout);
  }
  RemoveGroup(broken);
  int now = status;
  if (now == QUIT) return;
  // The current group may have gone with its last client; "all" still exists here, since losing it
  // sets QUIT.
  if (!groupList.FindGroup(currentGroupName)) SetCurrentGroup("all");
  // The notices ran over the prompt of a user who may be typing, so it is shown again. While a
  // command runs there is none to restore.
  if (now != RUNNING) {
    BuildPrompt();
    std::fputs(prompt.c_str(), stdout);
    std::fflush(stdout);
  }
}

// Records one client's state. Once the whole current group is ready, the console returns to NORMAL
// even from the interrupt state, but commandEnd is left alone, so a prompt still waits for the
// command's end.
void Console::TakeReadyFlag(int id, bool flag) {
  std::lock_guard<std::mutex> hold(guard);
  readyList[id] = flag;
  ready = IsReady(currentGroupName);
  if (ready && status != QUIT) SetStatus(NORMAL);
}

void Console::TakeReady() {
  std::lock_guard<std::mutex> hold(guard);
  ready = true;
  // The pattern still filters the output that came with the command's
  // end; PrintOutput empties it once that is printed.
  patternDone = true;
  int awaited = END_AWAITED;
  // Only an awaited end is recorded; one that comes after LeaveInterrupt gave up waiting is
  // ignored.
  commandEnd.compare_exchange_strong(awaited, END_ARRIVED);
  int expected = RUNNING;  // Interrupt stays, Quit is final
  if (status.compare_exchange_strong(expected, NORMAL)) wake(stateWake[1]);
}
