// Command-line parsing from a table of positional arguments and
// single-letter options, with the programs' usage text and errors.
#pragma once

#include <map>
#include <vector>

#include "value.h"

enum ArgType { ARG_NULL = 0, ARG_STRING = 1, ARG_INTEGER = 2, ARG_BOOLEAN = 3 };

// One row of a table: the positional rows first (option 0), then the
// options, ended by a row of type ARG_NULL.
struct ArgDescription {
  ArgType type;
  char option;
  const char* name;
  const char* detail;
};

class Argument {
 public:
  // Parses the whole command line; raises errors 150 to 154, and prints
  // the usage and exits with status 0 when help is asked for.
  Argument(int argc, char** argv, ArgDescription* _args);
  void Usage();

  char* executable;
  ArgDescription* args;
  int numRequired;
  int numOptional;
  std::multimap<char, Value> options;  // one entry per occurrence
  std::vector<Value> arguments;        // positional values in order

 private:
  void Preprocess();
  int SearchOption(char option);
  bool ProcessOption(char option, char* value);
  void ProcessArgument(char* arg);
};
