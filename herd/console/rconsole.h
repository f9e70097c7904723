// The console program: the connection to the root agent, the console's
// states, the input thread and the message thread, and the printing of
// merged client output.
#ifndef HERD_RCONSOLE_H
#define HERD_RCONSOLE_H

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "aggregator.h"
#include "argument.h"
#include "group.h"
#include "listener.h"
#include "message.h"
#include "token.h"
#include "unixsock.h"

class Console : public EventHandler {
 public:
  static constexpr int NORMAL = 900;
  static constexpr int RUNNING = 901;
  static constexpr int INTERRUPT = 902;
  static constexpr int QUIT = 903;

  Console();
  ~Console() override;
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Start-up, handshake and both threads; returns when the console ends.
  void Initialize(Argument& arg);
  void GetArguments(Argument& arg);
  void DownStreamHandler();
  void UpStreamHandler();
  static void* wthread(void* console);
  // SIGINT, SIGPIPE, SIGTERM and SIGHUP, on whichever thread they land.
  void SignalHandler(int sig);
  static void CatchSignal(int sig);

  void OnData(Stream* stream) override;
  bool OnConnectionBroken(Stream* stream) override;

  // Writes a console frame's header (current group, console id) to the
  // root agent; the caller adds the type, the payload and endl.
  Stream& AgentBroadcast();
  void BroadcastGroupUpdate(const std::string& name);
  void ZeroReadyList(const std::string& name);
  bool IsReady(const std::string& name);
  void SetCurrentGroup(const std::string& name);
  void RemoveGroup(Group& broken);
  void PrintOutput();
  void AddTabContext();
  void ProcessAgentMessage(Stream* stream);

  // The command language (ccommand.cpp, ccommand_group.cpp).  Syntax
  // errors throw the Token that points at them.
  void ParseCommandLine(const char* line);
  void SendClientCmd(Token& token);
  void HelpCommand(Token& token);
  void ToggleCommand(Token& token);
  void InterruptCommand(Token& token);
  void LeaveCommand(Token& token);
  void MatchCommand(Token& token);
  void GroupCommand(Token& token);
  void OnCommand(Token& token);
  void SendCommand(Token& token);
  void QuitCommand(Token& token);
  void ExitCommand(Token& token);
  void GroupSubcommand(const std::string& name, Token& token);
  bool ParseGroupExpression(Group& result, Token& token);
  int SetColor(char* colorbuf, Token& token);

  int GetStatus() const { return status; }
  // 1 when an error ended the console.
  int ExitStatus() const { return exitStatus; }
  // Readable once the console is ending; the key reader watches it.
  int WakeDescriptor() const { return quitWake[0]; }

 private:
  // The unit tests' access to the console's state.
  friend struct ConsoleProbe;
  // Moves to `to` unless the state is Quit, and wakes the input thread
  // when it waits for the change.
  void SetStatus(int to);
  void WaitWhileRunning();
  // Until everything the root sent up to the end of the command last sent
  // is printed, while the state is Normal.
  void AwaitCommandEnd();
  void Handshake();
  // The root agent's socket must belong to this user or to root.
  void CheckServerOwner();
  void BuildPrompt();
  void ShowError(const Error& error);
  Stream& Header(const std::string& name);
  // Asks a yes/no question through the line editor, the guard released
  // while the user answers; true for an answer that begins with y or Y.
  bool AskYes(const char* question);
  void PrintToggleHelp();
  // Normal when every client of the current group is known ready, else
  // Running: where the interrupt state is left.  Leaving into Normal gives
  // up the wait for an end that has not arrived.
  void LeaveInterrupt();
  // The frame's parts that change what both threads share, under the guard.
  void TakeBroken(Group& broken);
  void TakeReadyFlag(int id, bool flag);
  void TakeReady();

  std::string serverHost;
  int sessionNum;
  int sessionKey;
  UnixSocket server;
  std::unique_ptr<Listener> listener;
  int myConsoleId;
  std::string prompt;
  std::string currentGroupName;
  GroupList groupList;
  int consoleId;
  std::atomic<int> interval;
  std::string pattern;
  // The command's end arrived: the pattern goes once its output is printed.
  bool patternDone;
  AggregatorList aggregatorList;
  AggregatorList baggregatorList;
  AggregatorList lastOutput;
  std::mutex lastOutputlock;
  std::atomic<bool> broadcast;
  std::atomic<int> status;
  std::atomic<bool> ready;
  std::map<int, bool> readyList;
  // Where the end of the client command last sent stands: awaited (its "R"
  // has not come), arrived (its output not printed yet), or none.
  enum CommandEnd { END_NONE, END_AWAITED, END_ARRIVED };
  std::atomic<int> commandEnd;

 public:
  char L_COLOR[64];
  char B_COLOR[64];
  char END_COLOR[64];

 private:
  // Held over each frame and each command: the ready list, the groups,
  // the current group, the prompt and the pattern stay whole.
  std::mutex guard;
  // The guard's hold of the command being parsed (null outside one).
  std::unique_lock<std::mutex>* commandHold;
  std::thread messageThread;
  // Written when the state leaves Running; read by the waiting input thread.
  int stateWake[2];
  // Written once the state is Quit; never read, so it stays readable.
  int quitWake[2];
  std::atomic<int> exitStatus;
  // The connection attempts are over; until then SIGINT ends the console.
  std::atomic<bool> connected;
  // The connection to the root agent while it is open, else -1.  Its
  // receiving side is shut when the console ends, so that a read that
  // waits for the rest of a frame returns.
  std::atomic<int> serverFd;
};

extern Console* signalCatcher;

#endif
