// The console's command language: its tables, the dispatch of a line, the
// client command and every console command but `group` and `on`
// (ccommand_group.cpp).
#include "ccommand.h"

#include <cstdio>
#include <cstring>

#include "header.h"
#include "message.h"
#include "rconsole.h"
#include "readline.h"
#include "tools.h"

// The id of a row selects the case in ParseCommandLine. The loops over the table stop at numCmds,
// not at an end row, so the count must change with the rows.
const Topic cmdList[] = {
    {"help", 0, 900, 901},  {"toggle", 1, 914, 915}, {"interrupt", 2, 906, 907},
    {"leave", 3, 908, 909}, {"match", 4, 916, 917},  {"group", 5, 902, 903},
    {"on", 6, 904, 905},    {"send", 7, 918, 919},   {"kquit", 8, 910, 911},
    {"exit", 9, 912, 913},
};
const int numCmds = 10;

// HelpCommand searches these rows only after the commands, so a word that fits both shows the
// command: "help e" gives exit, not editing.
const Topic topicList[] = {
    {"general", -1, 950, 951},
    {"editing", -1, 952, 953},
    {"states", -1, 954, 955},
    {"restrictions", -1, 956, 957},
};
const int numTopics = 4;

// SetColor takes the first row that the word matches, so the order decides between short forms:
// "b" is black, and blue needs "blu".
const Color colorList[] = {
    {"black", "[1;30m"},    {"red", "[1;31m"},    {"green", "[1;32m"},
    {"yellow", "[1;33m"},   {"darkblue", "[1;34m"}, {"purple", "[1;35m"},
    {"blue", "[1;36m"},     {"white", "[1;37m"},  {"gray", "[1;38m"},
};
const int numColors = 9;

// The position of a name is the case number in ToggleCommand, so the order must stay in step with
// that switch.
const char* const toggleList[] = {"broadcast", "color", "bcolor", "interval"};
const int numToggles = 4;

namespace {

// A word matches every name it is a prefix of, the whole name included;
// the end of the line matches nothing.
bool matches(const Token& token, const char* name) {
  // The type test keeps a quoted word from naming a command: "help" in quotes goes to the clients.
  return token.type == IDENTIFIER && token == name;
}

// The first row of a table whose name the word matches, or null.
const Topic* find_topic(const Token& token, const Topic* table, int rows) {
  for (int i = 0; i < rows; i++)
    if (matches(token, table[i].name)) return &table[i];
  return nullptr;
}

void print_topic(const Topic& row) { std::printf("%s\n\n%s", get_message(row.brief), get_message(row.detail)); }

}  // namespace

// Runs one typed line with guard held from start to end, so the message thread cannot change
// groups, readiness or prompt halfway through a command. The first word is compared with the whole
// command table: one match runs that command, none sends the line to the clients, several are an
// error. With the present names the first letters all differ, so "h" alone is help, while "list"
// is a prefix of none and goes to the clients.
void Console::ParseCommandLine(const char* line) {
  std::unique_lock<std::mutex> hold(guard);
  if (status == QUIT) return;  // the session ended while the line was typed
  // AskYes reaches the lock through commandHold to let go of it during a question. Release clears
  // the pointer on a return and also when a command throws its Token, so it never outlives the
  // lock.
  commandHold = &hold;
  struct Release {
    std::unique_lock<std::mutex>*& held;
    ~Release() { held = nullptr; }
  } release{commandHold};

  Token token(line);
  switch (token.Next()) {
    case END:
      return;
    case NUMBER:
    case SYMBOL:
      SendClientCmd(token);
      return;
    case ERRFORMAT:
      std::printf("Undefined token.\n");
      break;
    case IDENTIFIER:
    case QUOTATION:
      break;
  }
  const Topic* command = nullptr;
  int matchCount = 0;
  for (int i = 0; i < numCmds; i++) {
    if (!matches(token, cmdList[i].name)) continue;
    matchCount++;
    command = &cmdList[i];
  }
  info(1, "matchCount = %d\n", matchCount);
  if (matchCount == 0) {
    SendClientCmd(token);
    return;
  }
  if (matchCount > 1) token.Throw(501);
  switch (command->id) {
    case 0: HelpCommand(token); break;
    case 1: ToggleCommand(token); break;
    case 2: InterruptCommand(token); break;
    case 3: LeaveCommand(token); break;
    case 4: MatchCommand(token); break;
    case 5: GroupCommand(token); break;
    case 6: OnCommand(token); break;
    case 7: SendCommand(token); break;
    case 8: QuitCommand(token); break;
    case 9: ExitCommand(token); break;
  }
}

// Sends a line to the clients of the current group and starts the wait for its end. Commands that
// mean something only in the interrupt state also come here when typed in another state, and the
// line is then passed on from their word.
void Console::SendClientCmd(Token& token) {
  if (status == INTERRUPT) {
    info(0, 503, token.Cursor());
    return;
  }
  const char* text = token.Cursor();
  // A leading colon forces a line to the clients even if it looks like a console command: ":help"
  // sends "help". A colon alone sends nothing.
  if (token == ':') {
    const char* colon = token.Cursor();
    if (token.Next() == END) return;
    text = colon + 1;
  }
  // No agent holds an empty group, so nothing would ever report the
  // command done: it is not sent.
  Group* group = groupList.FindGroup(currentGroupName);
  if (group && group->Empty()) {
    info(0, "Group %s has no clients: the command is not sent.\n", currentGroupName.c_str());
    return;
  }
  // TakeReady reacts only to END_AWAITED here and to RUNNING in the status, so both are in place
  // before the command is sent.
  commandEnd = END_AWAITED;
  SetStatus(RUNNING);
  info(1, "MT_COMMAND_CLIENT: %s\n", token.Cursor());
  {
    // Emptied so that a later `match` searches the output of this command only.
    std::lock_guard<std::mutex> holdOutput(lastOutputlock);
    lastOutput.FreeData();
  }
  std::string command = text;
  // Only the first bar is looked at, and only if "match" follows it. "print x | match foo" leaves
  // the pattern "| match foo" and sends "print x "; any other bar stays in the client's command.
  size_t bar = command.find('|');
  if (bar != std::string::npos) {
    size_t word = bar + 1;
    while (word < command.size() && c_isspace(static_cast<unsigned char>(command[word]))) word++;
    if (command.compare(word, 5, "match") == 0) {
      pattern = command.substr(bar);
      // Cancels a clearing that the end of the previous command left to PrintOutput, which would
      // otherwise wipe the new pattern.
      patternDone = false;
      command.erase(bar);
    }
  }
  // The flags are lowered before the command goes out; the other way round, the zeroing could wipe
  // out a readiness that this command itself brought.
  ZeroReadyList(currentGroupName);
  AgentBroadcast() << MT_COMMAND_CLIENT << command << endl;
}

void Console::HelpCommand(Token& token) {
  info(1, "This is a HELP command.\n");
  // Kept from before the next word is read, so that a help request unknown to the console reaches
  // the clients with its "help" in front.
  Token commandWord = token;
  switch (token.Next()) {
    case END:
      std::printf("Commands:\n");
      for (int i = 0; i < numCmds; i++) std::printf("%14s -- %s\n", cmdList[i].name, get_message(cmdList[i].brief));
      std::printf("\nTopics:\n");
      for (int i = 0; i < numTopics; i++)
        std::printf("%14s -- %s\n", topicList[i].name, get_message(topicList[i].brief));
      std::printf("\n%s", get_message(990));
      return;
    case IDENTIFIER: {
      const Topic* row = find_topic(token, cmdList, numCmds);
      if (!row) row = find_topic(token, topicList, numTopics);
      if (row) {
        print_topic(*row);
      } else {
        // Perhaps the clients' own help command.
        SendClientCmd(commandWord);
      }
      return;
    }
    default:
      token.Throw(530);
  }
}

void Console::PrintToggleHelp() { std::printf("%s\n\n%s", get_message(914), get_message(915)); }

void Console::ToggleCommand(Token& token) {
  info(1, "It's a TOGGLE command.\n");
  int which = -1;
  if (token.Next() == IDENTIFIER) {
    for (int i = 0; i < numToggles && which < 0; i++)
      if (matches(token, toggleList[i])) which = i;
  }
  switch (which) {
    case 0:  // broadcast
      if (status == INTERRUPT) token.Throw(500);
      broadcast = !broadcast;
      std::printf("broadcast mode %s .\n", broadcast ? "On" : "Off");
      return;
    case 1:  // color
    case 2:  // bcolor
      if (token.Next() == END || SetColor(which == 1 ? L_COLOR : B_COLOR, token) != 0) PrintToggleHelp();
      return;
    case 3: {  // interval
      if (token.Next() == END) {
        PrintToggleHelp();
        return;
      }
      int seconds = token;
      // Both ends are allowed; 31 shows the help and leaves the old interval in force.
      if (seconds < 0 || seconds > 30) {
        PrintToggleHelp();
        return;
      }
      interval = seconds;
      return;
    }
    default:
      PrintToggleHelp();
  }
}

// Returns 0 once a colour is set and -1 for an unknown name, with the buffer untouched. It writes
// up to byte 63, so colorbuf must hold 64 characters; copying at most 62 after the escape leaves a
// closing NUL.
int Console::SetColor(char* colorbuf, Token& token) {
  for (int i = 0; i < numColors; i++) {
    if (!matches(token, colorList[i].name)) continue;
    // The escape character stays; the sequence follows it.
    std::memset(colorbuf + 1, 0, 63);
    std::strncpy(colorbuf + 1, colorList[i].sequence, 62);
    std::printf("color is set to %s.\n", colorList[i].name);
    return 0;
  }
  return -1;
}

// Goes back to RUNNING while the interrupted command is still at work, else to NORMAL. Readiness
// may have come through TakeReadyFlag, with the end still awaited; the swap then drops that wait,
// which would hold back the prompt. An end that has arrived is left alone, so its output is
// printed before the prompt.
void Console::LeaveInterrupt() {
  if (!ready) {
    SetStatus(RUNNING);
    return;
  }
  int awaited = END_AWAITED;
  commandEnd.compare_exchange_strong(awaited, END_NONE);
  SetStatus(NORMAL);
}

void Console::InterruptCommand(Token& token) {
  info(1, "It's an INTERRUPT command.\n");
  if (status != INTERRUPT) {
    SendClientCmd(token);
    return;
  }
  if (token.Next() != END) token.Throw(540);
  info(1, "MT_COMMAND_INTERRUPT\n");
  AgentBroadcast() << MT_COMMAND_INTERRUPT << endl;
  LeaveInterrupt();
}

void Console::LeaveCommand(Token& token) {
  info(1, "It's a LEAVE command.\n");
  if (status != INTERRUPT) {
    SendClientCmd(token);
    return;
  }
  if (token.Next() != END) token.Throw(540);
  LeaveInterrupt();
}

void Console::SendCommand(Token& token) {
  if (status != INTERRUPT) {
    SendClientCmd(token);
    return;
  }
  if (token.Next() == END) token.Throw(501);
  // One word only: the input for a secondary prompt.
  std::string text = token;
  AgentBroadcast() << MT_COMMAND_CLIENT << text << endl;
  LeaveInterrupt();
}

void Console::MatchCommand(Token& token) {
  if (status == INTERRUPT) token.Throw(500);
  token.Next();
  std::lock_guard<std::mutex> hold(lastOutputlock);
  lastOutput.MatchPrintData(token.Cursor());
  std::fflush(stdout);
}

// Must be called from within ParseCommandLine, which sets commandHold. The guard is free while the
// user thinks, so the message thread keeps working, and the status is therefore looked at again
// afterwards. An empty answer counts as no.
bool Console::AskYes(const char* question) {
  commandHold->unlock();
  std::string answer = Readline::ReadCommandLine(question);
  commandHold->lock();
  // The end of input, or the console ending meanwhile, answers no.
  if (Readline::InputEnded() || status == QUIT) return false;
  return answer[0] == 'y' || answer[0] == 'Y';
}

void Console::QuitCommand(Token& token) {
  info(1, "It's a QUIT command.\n");
  if (token.Next() != END) token.Throw(540);
  if (!AskYes("Really want to quit (all processes)? (y/n) ")) return;
  // Quitting shuts down only the receiving side of the socket, so the message below can still be
  // written. The guard, held again after the question, keeps OnConnectionBroken from closing the
  // stream in between.
  SetStatus(QUIT);
  info(1, "MT_COMMAND_QUIT\n");
  AgentBroadcast() << MT_COMMAND_QUIT << endl;
}

void Console::ExitCommand(Token& token) {
  info(1, "It's an EXIT command.\n");
  if (token.Next() != END) token.Throw(540);
  if (!AskYes("Really want to quit (current console only)? (y/n) ")) return;
  // Nothing is sent to the agent; DownStreamHandler sees QUIT and ends the session of this console
  // alone.
  SetStatus(QUIT);
  info(1, "Exit this console.\n");
}
