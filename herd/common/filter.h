// The output filter: clauses of POSIX extended regular expressions that
// ignore case, joined by "| match"; a line prints when it matches them all.
#ifndef HERD_FILTER_H
#define HERD_FILTER_H

#include <regex.h>

#include <string>
#include <vector>

// A malformed filter expression.
class BadFilter {};

class Filter {
 public:
  Filter() = default;
  ~Filter();
  // Compiled expressions exist only while MatchPrint runs: a copy is empty.
  Filter(const Filter&) {}
  Filter& operator=(const Filter&) { return *this; }

  // Compiles one clause (an empty one, or one that does not compile, adds
  // nothing).
  void AddPattern(const std::string& ptn);
  // Adds the clauses of an expression: 0 when it is well formed, else -1.
  int CompPattern(const char* pattern);
  // 0 when buff matches reg, else -1 (also for a null buff).
  int Match(const char* buff, regex_t* reg);
  // Prints the lines of buff that match every clause of pattern; throws
  // BadFilter, printing nothing, when pattern is malformed.
  void MatchPrint(const char* buff, const char* pattern);
  void FreePattern();

 private:
  std::vector<regex_t*> reglist;
};

#endif
