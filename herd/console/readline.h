// The entry points of the console's line editor: reading a command line
// with a prompt, and the pool of words that Tab completes from.
#ifndef HERD_READLINE_H
#define HERD_READLINE_H

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "line.h"

struct StringCompare {
  bool operator()(const std::string* a, const std::string* b) const { return *a < *b; }
};
typedef std::vector<std::unique_ptr<std::string>> ContextQueue;
typedef std::set<const std::string*, StringCompare> ContextSet;

// The completion words, oldest first, at most `capacity` of them, and the
// scan position of a row of Tabs.  The message thread adds words while the
// input thread completes: every operation holds the pool's guard, and the
// scan position is an index that follows the words when the oldest goes.
class WordPool {
 public:
  explicit WordPool(size_t capacity) : capacity(capacity), scan(0) {}
  // Adds the word without its leading white space; a blank word or one
  // already present changes nothing.
  void AddContext(const std::string& word);
  // The next word that begins with prefix, from the oldest on (state 0) or
  // from the word after the last one found; empty when there is none.
  std::string Generate(const std::string& prefix, int state);
  std::vector<std::string> Words() const;

 private:
  size_t capacity;
  mutable std::mutex guard;
  ContextQueue contextQueue;
  ContextSet contextSet;
  size_t scan;
};

namespace Readline {

extern Line line;
extern WordPool words;

void Initialize();
// Prints the prompt, flushes both output streams and reads one line.
char* ReadCommandLine(const std::string& prompt);
// The last read ended without a line: input ended or the program is ending.
bool InputEnded();
std::string GenerateVariable(std::string prefix, int state);
void AddContext(std::string& word);

}  // namespace Readline

#endif
