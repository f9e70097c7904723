// The command-line parser: positional values and options in every form
// they may take, the numbered errors, the usage text and the help exits.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "argument.h"
#include "herd_test_util.h"
#include "message.h"

namespace {

// Builds argument vectors, parses them against fixed tables and compares the values, the error
// text or the printed usage. In a table, rows with letter 0 are required values in order, rows
// with a letter are options, and the ARG_NULL row ends it. CommandLine holds the words and
// outcome() folds a parse, good or failed, into one string. Help ends the process, so that test
// runs each parse in a child and reads its output from a file.
ArgDescription table[] = {
    {ARG_STRING, 0, "session", "session number"},
    {ARG_INTEGER, 0, "count", "how many"},
    {ARG_BOOLEAN, 'h', "help", "show this help"},
    {ARG_BOOLEAN, 'x', "extra", "an extra flag"},
    {ARG_INTEGER, 'k', "key", "session key"},
    {ARG_STRING, 'c', "file", "configuration file"},
    {ARG_NULL, 0, nullptr, nullptr},
};

// Without required rows an empty command line parses normally; with the table above it prints the
// usage and exits.
ArgDescription options_only[] = {
    {ARG_BOOLEAN, 'h', "help", "show this help"},
    {ARG_STRING, 'c', "file", "configuration file"},
    {ARG_NULL, 0, nullptr, nullptr},
};

// A command line whose words live as long as the values that point into it.
struct CommandLine {
  explicit CommandLine(const std::vector<std::string>& words) : storage(words) {
    storage.insert(storage.begin(), "prog");
    // The pointers are taken only after the insert. Changing storage later could move the strings
    // and leave argv dangling, and a copied CommandLine would still point into the one it came
    // from.
    for (std::string& w : storage) argv.push_back(w.data());
    // The closing null follows the convention of main's argv and is not counted by argc().
    argv.push_back(nullptr);
  }
  int argc() const { return int(storage.size()); }
  std::vector<std::string> storage;
  std::vector<char*> argv;
};

// What the parser made of a command line: the values in order, or the
// error's text.
std::string outcome(const std::vector<std::string>& words, ArgDescription* rows = table) {
  CommandLine line(words);
  try {
    // The constructor does the whole parse and throws an Error for bad input, so a table row can
    // expect either values or a message.
    Argument args(line.argc(), line.argv.data(), rows);
    std::string out;
    out += "[" + std::string((const char*)args.arguments.at(0)) + " " +
           std::to_string(int(args.arguments.at(1))) + "]";
    // Options come out by letter, not in the order typed, so -xk5 is shown as -k=5 -x. A repeated
    // option keeps each of its values in the order given.
    for (auto& [letter, value] : args.options) {
      out += std::string(" -") + letter;
      if (letter == 'k') out += "=" + std::to_string(int(value));
      if (letter == 'c') out += "=" + std::string((const char*)value);
    }
    return out;
  } catch (Error& e) {
    return e.message;
  }
}

TEST(Argument, CommandLines) {
  // An option's value is the rest of its word or, if nothing is left, the next word, even one with
  // a dash: "-c -x" gives -c the value -x. Integers take digits only, up to 2147483647; a sign is
  // refused, yet an empty value counts as 0. A dash in a positional place starts an option, so "s
  // -7" is an unknown option. In "-h -z" the error wins, because help waits until all words are
  // parsed.
  struct Case {
    std::vector<std::string> words;
    std::string result;
  } cases[] = {
      {{"s", "7"}, "[s 7]"},
      {{"-k3", "s", "7"}, "[s 7] -k=3"},
      {{"s", "-k", "3", "7"}, "[s 7] -k=3"},
      {{"-xk5", "s", "7"}, "[s 7] -k=5 -x"},
      {{"-xcfile", "s", "7"}, "[s 7] -c=file -x"},
      {{"-c", "-x", "s", "7"}, "[s 7] -c=-x"},
      {{"-k", "", "s", "7"}, "[s 7] -k=0"},
      {{"-c", "a", "-c", "b", "s", "7"}, "[s 7] -c=a -c=b"},
      {{"-k", "2147483647", "s", "7"}, "[s 7] -k=2147483647"},
      {{"s", "007"}, "[s 7]"},
      {{"-k", "x", "s", "7"}, "5270-152  'prog' requires <key> after -k.\n"},
      {{"-kx", "s", "7"}, "5270-152  'prog' requires <key> after -k.\n"},
      {{"s", "7", "-k"}, "5270-152  'prog' requires <key> after -k.\n"},
      {{"s", "7", "-c"}, "5270-152  'prog' requires <file> after -c.\n"},
      {{"-k", "-5", "s", "7"}, "5270-152  'prog' requires <key> after -k.\n"},
      {{"-k", "+5", "s", "7"}, "5270-152  'prog' requires <key> after -k.\n"},
      {{"-k", "99999999999", "s", "7"}, "5270-152  'prog' requires <key> after -k.\n"},
      {{"-k", "2147483648", "s", "7"}, "5270-152  'prog' requires <key> after -k.\n"},
      {{"-", "s", "7"}, "5270-151  'prog' does not recognize option '- '.\n"},
      {{"-z", "s", "7"}, "5270-151  'prog' does not recognize option '-z'.\n"},
      {{"--", "s", "7"}, "5270-151  'prog' does not recognize option '--'.\n"},
      {{"-h", "-z"}, "5270-151  'prog' does not recognize option '-z'.\n"},
      {{"s", "7", "extra"}, "5270-153  Extra argument 'extra' to 'prog'.\n"},
      {{"s", "seven"}, "5270-154  Argument <count> to 'prog' must be an integer.\n"},
      {{"s", "-7"}, "5270-151  'prog' does not recognize option '-7'.\n"},
      {{"s", "99999999999"}, "5270-154  Argument <count> to 'prog' must be an integer.\n"},
      {{"s"}, "5270-150  2 arguments are required to run 'prog'.\n"},
      {{"-x"}, "5270-150  2 arguments are required to run 'prog'.\n"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& w : c.words) shown += "'" + w + "' ";
    SCOPED_TRACE(shown);
    EXPECT_EQ(outcome(c.words), c.result);
  }
}

TEST(Argument, ValuesPointIntoTheCommandLine) {
  CommandLine line({"-cfile", "s", "7"});
  Argument args(line.argc(), line.argv.data(), table);
  // Both sides are char pointers, so addresses are compared, not text. The values are valid only
  // while the command line lives.
  EXPECT_EQ((const char*)args.arguments[0], line.argv[2]);
  // argv[1] is "-cfile", and skipping the dash and the letter leaves "file".
  EXPECT_EQ((const char*)args.options.find('c')->second, line.argv[1] + 2);
  // These count the rows of the table, two required and four optional, and not what was typed,
  // which has only one option.
  EXPECT_EQ(args.numRequired, 2);
  EXPECT_EQ(args.numOptional, 4);
  EXPECT_STREQ(args.executable, "prog");
}

TEST(Argument, UsageText) {
  // The two words are needed just to get a parsed object, since an empty line would exit here.
  CommandLine line({"s", "7"});
  Argument args(line.argc(), line.argv.data(), table);
  EXPECT_EQ(herdtest::capture_stdout([&] { args.Usage(); }),
            "Usage: prog <session> <count>\n"
            "Required:\n"
            "     <session>\t-- session number\n"
            "     <count>\t-- how many\n"
            "Optional:\n"
            "  -h\t\t\t-- show this help\n"
            "  -x\t\t\t-- an extra flag\n"
            "  -k <key>\t-- session key\n"
            "  -c <file>\t-- configuration file\n");
  CommandLine bare({});
  Argument plain(bare.argc(), bare.argv.data(), options_only);
  EXPECT_TRUE(plain.arguments.empty() && plain.options.empty());
  // With no required rows, both the "Required:" part and the names after the program are left out.
  EXPECT_EQ(herdtest::capture_stdout([&] { plain.Usage(); }),
            "Usage: prog\n"
            "Optional:\n"
            "  -h\t\t\t-- show this help\n"
            "  -c <file>\t-- configuration file\n");
}

TEST(Argument, HelpPrintsTheUsageAndExitsZero) {
  herdtest::TempDir dir;
  std::string path = dir / "usage";
  // Help comes for no words at all, for -h alone or combined with another flag, and also when a
  // required value is missing, so it is decided before the values are counted.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{}, {"-h"}, {"-hx"}, {"s", "-h"}}) {
    CommandLine line(words);
    // The child leaves with 2 if the file cannot be opened and with 3 if the constructor returns,
    // so 0 can only come from the parser's own exit. Its stdout goes to a file because this macro
    // matches only stderr, and that exit has to flush stdout for the text to arrive.
    EXPECT_EXIT(
        {
          if (!std::freopen(path.c_str(), "w", stdout)) std::_Exit(2);
          Argument(line.argc(), line.argv.data(), table);
          std::_Exit(3);
        },
        ::testing::ExitedWithCode(0), "");
    // Opening with "w" empties the file in each round, so a usage text left by an earlier round
    // cannot satisfy the check.
    std::ifstream in(path);
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "Usage: prog <session> <count>");
  }
}

}  // namespace
