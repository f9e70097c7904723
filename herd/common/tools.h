// Small helpers shared by the agent and the console: trimmed words of a
// line, numbers as text, the time, descriptor flags, and the programs and
// processes found through the system's own commands.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// The trimmed, non-empty pieces of a line between delimiter characters.
// With `all` false there are at most two: the first word and the rest of
// the line, delimiters included.
class Split : public std::vector<std::string> {
 public:
  Split(const std::string& line, const char* delimiters, bool all);
};

std::string itoa(int value);

// Wall-clock time in microseconds.
double microseconds();

// A heap copy of `str` (new[]), owned by the caller.
char* make_copy(const char* str);

void set_nonblocking(int fd);

// The path of `program` as `which` finds it on the search path; a static
// buffer that the next call overwrites.  Error 190 when it is not found.
char* get_path_name(const char* program);

// Appends the ids of the direct children of `rootPid` to `child`, each
// followed by a blank, and returns their number.
int find_child(pid_t rootPid, std::string& child);

// Sends `sig` to every direct child of `rootPid`; returns how many were
// signalled.  A child that ended before the signal reached it is passed
// over: it is neither counted nor an error.
int signal_child(pid_t rootPid, int sig);

// The canonical name of a host.
std::string get_hostname(const char* name);

// White space and letters of the "C" locale, whatever the program's locale.
inline bool c_isspace(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}
inline bool c_isdigit(unsigned char c) { return c >= '0' && c <= '9'; }
