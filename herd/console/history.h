// The line history of the console's editor: at most maxLines lines, oldest
// first, with a current position.
#ifndef HERD_HISTORY_H
#define HERD_HISTORY_H

#include <string>
#include <vector>

class History {
 public:
  explicit History(int maxLines);

  int GetNumLines() const { return int(lines.size()); }
  bool IsAtTop() const { return lineNum == 0; }
  bool IsAtBottom() const { return lineNum == int(lines.size()) - 1; }
  const std::string& GetLine() const;
  void PutLine(const std::string& line);
  // Appends, dropping the oldest line when the history is full.
  void AddLine(const std::string& line);
  void DeleteLine();
  void UpLine();
  void DownLine();
  void MoveToBottom();
  // Moves to the nearest line above the position (wrapping round, the
  // position's own line last) that contains key; false when none does.
  bool Search(const std::string& key, int count);
  void Dump() const;
  const std::vector<std::string>& Lines() const { return lines; }

 private:
  void CheckPosition() const;

  std::vector<std::string> lines;
  int maxLines;
  int lineNum;
};

#endif
