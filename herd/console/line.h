// The single-line editor: it draws the line with plain characters,
// backspaces and blanks, keeps a history with search, and completes the
// word before the cursor through a generator.
#ifndef HERD_LINE_H
#define HERD_LINE_H

#include <string>

#include "history.h"
#include "term.h"

// A completion generator: the state-th completion of prefix (0 for the
// first of a row of Tabs), or an empty text when there is none (more).
typedef std::string MatchFunc(std::string prefix, int state);

class Line {
 public:
  Line(int maxLength, int historySize, MatchFunc* match);
  ~Line();
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  // Keys come from, and the line is drawn on, this terminal.
  void SetTerminal(LineTerminal* terminal) { this->terminal = terminal; }

  void MoveLeft(int n);
  void MoveRight(int n);
  void Insert(const char* s, int n);
  void Overwrite(const char* s, int n);
  void Delete(int n);
  void BackSpace(int n);
  void MoveToBeginning();
  void MoveToEnd();
  void KillToEnd();
  void Clear();
  void DisplayLine(const std::string& s);
  void MoveUp();
  void MoveDown();
  void Search();
  void AutoComplete();
  // No characters, or white space only.
  bool IsEmpty() const;
  bool IsInsert() const { return insert; }
  void ToggleInsert() { insert = !insert; }
  void DumpHistory() const { history.Dump(); }
  // Reads one line up to Enter; the buffer stays valid until the next call.
  // At the end of input, or when the terminal wakes the editor up, the read
  // ends too: Ended() is then true and the text is empty, except that a
  // line typed before the end of input counts as entered.
  const char* Read();
  bool Ended() const { return ended; }

  const History& GetHistory() const { return history; }
  int Cursor() const { return cursor; }

 private:
  // Acts on one key; true for Enter.
  bool Dispatch(int key);
  void Finish();
  void Put(const char* text, int n);
  void PutRepeated(char c, int n);

  int maxLength;
  char* buffer;
  int cursor;
  int length;
  bool insert;
  struct {
    int count;
    int start;
    std::string prefix;
  } complete;
  MatchFunc* match;
  struct {
    int count;
    std::string key;
  } search;
  History history;
  LineTerminal* terminal;
  bool ended;
};

#endif
