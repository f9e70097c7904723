// The console's command language: its tables and the dispatch of a line.
// Every line is a client command for the clients of the current group.
#include "ccommand.h"

#include <cstring>

#include "header.h"
#include "message.h"
#include "rconsole.h"
#include "tools.h"

const Topic cmdList[] = {
    {"help", 0, 900, 901},  {"toggle", 1, 914, 915}, {"interrupt", 2, 906, 907},
    {"leave", 3, 908, 909}, {"match", 4, 916, 917},  {"group", 5, 902, 903},
    {"on", 6, 904, 905},    {"send", 7, 918, 919},   {"kquit", 8, 910, 911},
    {"exit", 9, 912, 913},
};
const int numCmds = 10;

const Topic topicList[] = {
    {"general", -1, 950, 951},
    {"editing", -1, 952, 953},
    {"states", -1, 954, 955},
    {"restrictions", -1, 956, 957},
};
const int numTopics = 4;

const Color colorList[] = {
    {"black", "[1;30m"},    {"red", "[1;31m"},    {"green", "[1;32m"},
    {"yellow", "[1;33m"},   {"darkblue", "[1;34m"}, {"purple", "[1;35m"},
    {"blue", "[1;36m"},     {"white", "[1;37m"},  {"gray", "[1;38m"},
};
const int numColors = 9;

const char* const toggleList[] = {"broadcast", "color", "bcolor", "interval"};
const int numToggles = 4;

void Console::ParseCommandLine(const char* line) {
  std::lock_guard<std::mutex> hold(guard);
  if (status == QUIT) return;  // the session ended while the line was typed
  Token token(line);
  if (token.Next() == END) return;
  SendClientCmd(token);
}

void Console::SendClientCmd(Token& token) {
  if (status == INTERRUPT) {
    info(0, 503, token.Cursor());
    return;
  }
  const char* text = token.Cursor();
  if (token == ':') {
    const char* colon = token.Cursor();
    if (token.Next() == END) return;
    text = colon + 1;
  }
  SetStatus(RUNNING);
  info(1, "MT_COMMAND_CLIENT: %s\n", token.Cursor());
  {
    std::lock_guard<std::mutex> holdOutput(lastOutputlock);
    lastOutput.FreeData();
  }
  std::string command = text;
  size_t bar = command.find('|');
  if (bar != std::string::npos) {
    size_t word = bar + 1;
    while (word < command.size() && c_isspace(static_cast<unsigned char>(command[word]))) word++;
    if (command.compare(word, 5, "match") == 0) {
      pattern = command.substr(bar);
      patternDone = false;
      command.erase(bar);
    }
  }
  ZeroReadyList(currentGroupName);
  AgentBroadcast() << MT_COMMAND_CLIENT << command << endl;
}
