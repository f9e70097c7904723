/*
 * Turns a command line into positional values and options, guided by a table whose positional rows
 * precede its option rows. The constructor does all the work: it first counts the two kinds of
 * rows, then walks the words once, sending those with a leading dash to the option code and the
 * others to the positional code. Both look up their row through the counts and append a typed
 * value. Help and the check for missing positionals come last, once every word has been read.
 */
#include "argument.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "assertion.h"
#include "message.h"

namespace {

// Decimal digits only, within int; an empty text is 0.
bool parse_integer(const char* text, int& value) {
  long long number = 0;
  for (const char* p = text; *p; p++) {
    if (*p < '0' || *p > '9') return false;
    number = number * 10 + (*p - '0');
    // Checking after every digit keeps the number small enough that the next multiplication cannot
    // overflow long long.
    if (number > INT_MAX) return false;
  }
  value = int(number);
  return true;
}

}  // namespace

Argument::Argument(int argc, char** argv, ArgDescription* _args)
    : executable(argv[0]), args(_args), numRequired(0), numOptional(0) {
  // This must run before any word is handled, since the row lookups depend on both counts.
  Preprocess();
  for (int i = 1; i < argc; i++) {
    char* word = argv[i];
    if (word[0] != '-') {
      ProcessArgument(word);
      continue;
    }
    if (word[1] == '\0') Error(151, executable, ' ');
    // Letters may be bundled: in "-vk5", a boolean v takes no value, so the loop goes on to k,
    // which takes the rest, "5", and ends the word.
    for (char* letter = word + 1; *letter; letter++) {
      if (letter[1] != '\0') {
        if (ProcessOption(*letter, letter + 1)) break;
      } else {
        char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        // The last letter of a word takes its value from the next word, which is then skipped.
        if (ProcessOption(*letter, next)) i++;
      }
    }
  }
  if (argc == 1 && numRequired > 0) {
    Usage();
    std::exit(0);
  }
  // The table needs a row for h, or the letter has already raised error 151. Testing before the
  // count lets -h work without the positional arguments.
  if (options.count('h')) {
    Usage();
    std::exit(0);
  }
  if (int(arguments.size()) < numRequired) Error(150, numRequired, executable);
}

void Argument::Preprocess() {
  int row = 0;
  while (args[row].type != ARG_NULL && args[row].option == 0) row++;
  numRequired = row;
  while (args[row].type != ARG_NULL) row++;
  numOptional = row - numRequired;
}

int Argument::SearchOption(char option) {
  for (int row = numRequired; row < numRequired + numOptional; row++)
    if (args[row].option == option) return row;
  return -1;
}

// Returns true when the value was used up, which tells the caller to skip it.
bool Argument::ProcessOption(char option, char* value) {
  int row = SearchOption(option);
  if (row < 0) Error(151, executable, option);
  const ArgDescription& arg = args[row];
  switch (arg.type) {
    case ARG_INTEGER: {
      int number = 0;
      // The sign is no digit, so a following word such as "-5" is refused here.
      if (!value || !parse_integer(value, number)) Error(152, executable, arg.name, option);
      options.emplace(option, Value(number));
      return true;
    }
    case ARG_BOOLEAN:
      options.emplace(option, Value(true));
      return false;
    case ARG_STRING:
      if (!value) Error(152, executable, arg.name, option);
      options.emplace(option, Value(value));
      return true;
    default:
      HERD_ASSERT(!"Invalid argument type");
  }
  return false;
}

void Argument::ProcessArgument(char* arg) {
  // The number of values stored so far is also the table row of the next one.
  int position = int(arguments.size());
  if (position >= numRequired) Error(153, arg, executable);
  const ArgDescription& row = args[position];
  switch (row.type) {
    case ARG_STRING:
      arguments.push_back(Value(arg));
      break;
    case ARG_INTEGER: {
      int number = 0;
      if (!parse_integer(arg, number)) Error(154, row.name, executable);
      arguments.push_back(Value(number));
      break;
    }
    default:
      HERD_ASSERT(!"Unhandled argument type");
  }
}

void Argument::Usage() {
  std::printf("Usage: %s", executable);
  for (int row = 0; row < numRequired; row++) std::printf(" <%s>", args[row].name);
  std::printf("\n");
  if (numRequired > 0) {
    std::printf("Required:\n");
    for (int row = 0; row < numRequired; row++)
      std::printf("     <%s>\t-- %s\n", args[row].name, args[row].detail);
  }
  if (numOptional > 0) {
    std::printf("Optional:\n");
    for (int row = numRequired; row < numRequired + numOptional; row++) {
      const ArgDescription& arg = args[row];
      if (arg.type == ARG_BOOLEAN)
        std::printf("  -%c\t\t\t-- %s\n", arg.option, arg.detail);
      else
        std::printf("  -%c <%s>\t-- %s\n", arg.option, arg.name, arg.detail);
    }
  }
  std::fflush(stdout);
}
