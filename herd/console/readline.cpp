/*
 * Feeds the line editor with completion words from a bounded pool without duplicates. The editor
 * receives GenerateVariable as its callback, which leads to WordPool::Generate, while new words
 * enter through AddContext. The queue owns the strings in order of age and the set holds bare
 * pointers to them, so both change together under the guard.
 */
#include "readline.h"

#include <cstdio>

#include "tools.h"

void WordPool::AddContext(const std::string& word) {
  size_t first = 0;
  while (first < word.size() && c_isspace(static_cast<unsigned char>(word[first]))) first++;
  if (first == word.size()) return;
  auto added = std::make_unique<std::string>(word, first);
  std::lock_guard<std::mutex> hold(guard);
  // The lookup compares text, not addresses, so a repeated word keeps its old place in the queue.
  if (contextSet.count(added.get())) return;
  if (contextQueue.size() >= capacity && !contextQueue.empty()) {
    // The set compares through its pointers, so its entry must go while the queue still owns the
    // string.
    contextSet.erase(contextQueue.front().get());
    contextQueue.erase(contextQueue.begin());
    // The scan stays on the word it pointed at; on the dropped word, it
    // moves to the one after it, which is now the oldest.
    if (scan > 0) scan--;
  }
  contextSet.insert(added.get());
  contextQueue.push_back(std::move(added));
}

std::string WordPool::Generate(const std::string& prefix, int state) {
  std::lock_guard<std::mutex> hold(guard);
  if (state == 0) {
    if (prefix.empty() || contextQueue.empty()) return {};
    scan = 0;
  }
  for (size_t at = scan; at < contextQueue.size(); at++) {
    const std::string& word = *contextQueue[at];
    if (word.compare(0, prefix.size(), prefix) != 0) continue;
    // A hit on the last word wraps the scan: with three words and a hit at index 2, it restarts at
    // 0.
    scan = at + 1 == contextQueue.size() ? 0 : at + 1;
    return word;
  }
  return {};
}

std::vector<std::string> WordPool::Words() const {
  std::lock_guard<std::mutex> hold(guard);
  std::vector<std::string> out;
  for (const auto& word : contextQueue) out.push_back(*word);
  return out;
}

namespace Readline {

Line line(1024, 200, GenerateVariable);
WordPool words(400);

void Initialize() {}

char* ReadCommandLine(const std::string& prompt) {
  std::fputs(prompt.c_str(), stdout);
  std::fflush(stdout);
  std::fflush(stderr);
  return const_cast<char*>(line.Read());
}

bool InputEnded() { return line.Ended(); }

std::string GenerateVariable(std::string prefix, int state) { return words.Generate(prefix, state); }

void AddContext(std::string& word) { words.AddContext(word); }

}  // namespace Readline
