// Command line distribution: reads a job step's command line (from the
// command file or standard input) and sends it to the daemons.
#pragma once

#include <string>

// The longest command line sent (characters, without its NUL).
constexpr size_t PM_CMD_MAX = 24576;
constexpr int PM_TRACE_NAME_SIZE = 256;

// The program name of the step (or of the first task that got a line).
extern char trace_name[PM_TRACE_NAME_SIZE];

// Returns 0 when a command line was sent; 1 after "quit", end of input after
// a step or an interrupt; 2 at end of input before any line; -1 on error.
int pm_command(const char *cmdfile, int argc, char **argv);

// ---- the pieces of a command line ------------------------------------------------
// The first word of an input line (blank, tab and newline separate words) and
// the rest after it and the blanks that follow, up to the newline.  False
// when the line holds no word.
bool pm_command_split(const char *line, std::string *word, std::string *rest);
// The arguments argv[1] onward, each followed by one blank.
std::string pm_command_args(int argc, char **argv);
// A command line: the word, one blank, the argument text and the typed rest.
std::string pm_command_line(const std::string &word, const std::string &args, const std::string &rest);

// Forgets the command input and the first step (tests run several jobs).
void pm_command_reset();
