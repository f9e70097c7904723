/*
 * Keeps the editor's lines in a vector, oldest first, with lineNum as the current position.
 * Reading, replacing and deleting work on that position and assert that it lies inside the vector,
 * so a line must be added before them. The moves stop at either end instead of failing.
 */
#include "history.h"

#include <cstdio>

#include "assertion.h"

History::History(int maxLines) : maxLines(maxLines), lineNum(0) {}

void History::CheckPosition() const {
  if (!(0 <= lineNum && lineNum < int(lines.size())))
    herd_assertion_failed("0 <= lineNum && lineNum < lines.size()", __FILE__, __LINE__, __func__);
}

const std::string& History::GetLine() const {
  CheckPosition();
  return lines[size_t(lineNum)];
}

void History::PutLine(const std::string& line) {
  CheckPosition();
  lines[size_t(lineNum)] = line;
}

void History::AddLine(const std::string& line) {
  if (int(lines.size()) >= maxLines && !lines.empty()) {
    lines.erase(lines.begin());
    // The lines moved down by one, so the position follows to stay on the same line.
    if (lineNum > 0) lineNum--;
  }
  lines.push_back(line);
}

void History::DeleteLine() {
  CheckPosition();
  lines.erase(lines.begin() + lineNum);
  if (lineNum > 0 && lineNum >= int(lines.size())) lineNum--;
}

void History::UpLine() {
  if (lineNum > 0) lineNum--;
}

void History::DownLine() {
  if (lineNum < int(lines.size()) - 1) lineNum++;
}

void History::MoveToBottom() { lineNum = lines.empty() ? 0 : int(lines.size()) - 1; }

bool History::Search(const std::string& key, int) {
  const int n = int(lines.size());
  for (int step = 1; step <= n; step++) {
    // The extra "+ n" is needed because % keeps the sign in C++: with three lines and position 0,
    // step 1 gives -1, then 2, the newest line. Step n comes back to the starting line.
    int at = ((lineNum - step) % n + n) % n;
    if (lines[size_t(at)].find(key) != std::string::npos) {
      lineNum = at;
      return true;
    }
  }
  return false;
}

void History::Dump() const {
  for (const std::string& line : lines) std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}
