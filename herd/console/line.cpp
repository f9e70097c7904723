/*
 * Edits one line on a terminal, keeping buffer, cursor and screen in step: each change is drawn
 * and made in the same method. Read opens an empty history entry, then hands keys to Dispatch
 * until Enter or the end of input, and Finish stores the result in that entry. Completion and
 * search each keep a count that lives only through a row of the same key. SetTerminal must come
 * before the first Read, since drawing goes straight to the terminal.
 */
#include "line.h"

#include <cstring>

#include "tools.h"

namespace {

const int CTRL_A = 1, CTRL_B = 2, CTRL_D = 4, CTRL_E = 5, CTRL_F = 6, TAB = 9, ENTER = 10,
          CTRL_K = 11, CTRL_N = 14, CTRL_P = 16, CTRL_R = 18, CTRL_U = 21;

// Characters that end the word a Tab completes.
bool is_separator(char c) { return c != '\0' && std::strchr(" \t\n(){}*&,;:", c) != nullptr; }

}  // namespace

Line::Line(int maxLength, int historySize, MatchFunc* match)
    : maxLength(maxLength),
      buffer(new char[size_t(maxLength)]),
      cursor(0),
      length(0),
      insert(true),
      complete{0, 0, {}},
      match(match),
      search{0, {}},
      history(historySize),
      terminal(nullptr),
      ended(false) {
  buffer[0] = '\0';
}

Line::~Line() { delete[] buffer; }

void Line::Put(const char* text, int n) {
  if (n > 0) terminal->Write(text, size_t(n));
}

void Line::PutRepeated(char c, int n) {
  for (int i = 0; i < n; i++) terminal->Write(&c, 1);
}

void Line::MoveLeft(int n) {
  while (n-- > 0 && cursor > 0) {
    Put("\b", 1);
    cursor--;
  }
}

void Line::MoveRight(int n) {
  while (n-- > 0 && cursor < length) {
    Put(buffer + cursor, 1);
    cursor++;
  }
}

// Inserts all of the text or nothing: length + n must stay below maxLength, which leaves room for
// the closing NUL. The tail is redrawn and the cursor brought back over it: "b" put into "ac" at
// position 1 writes "b", "c" and one backspace.
void Line::Insert(const char* s, int n) {
  if (n <= 0 || length + n >= maxLength) return;
  int rest = length - cursor;
  Put(s, n);
  Put(buffer + cursor, rest);
  PutRepeated('\b', rest);
  // The extra byte carries the NUL along with the tail.
  std::memmove(buffer + cursor + n, buffer + cursor, size_t(rest) + 1);
  std::memcpy(buffer + cursor, s, size_t(n));
  cursor += n;
  length += n;
}

// Past the end of the line there is nothing to replace, so the remaining characters are inserted.
void Line::Overwrite(const char* s, int n) {
  for (int i = 0; i < n; i++) {
    if (cursor < length) {
      Put(s + i, 1);
      buffer[cursor++] = s[i];
    } else {
      Insert(s + i, 1);
    }
  }
}

// Draws the tail over the gap, blanks out what is left and steps back to the cursor: deleting "b"
// from "abcd" at position 1 writes "cd", one blank and three backspaces. A count beyond the end is
// cut to what is there.
void Line::Delete(int n) {
  if (cursor >= length || n <= 0) return;
  if (n > length - cursor) n = length - cursor;
  int oldLength = length;
  Put(buffer + cursor + n, length - cursor - n);
  PutRepeated(' ', n);
  PutRepeated('\b', oldLength - cursor);
  std::memmove(buffer + cursor, buffer + cursor + n, size_t(length - cursor - n) + 1);
  length -= n;
}

void Line::BackSpace(int n) {
  if (cursor <= 0 || n <= 0) return;
  if (n > cursor) n = cursor;
  MoveLeft(n);
  Delete(n);
}

void Line::MoveToBeginning() { MoveLeft(cursor); }

void Line::MoveToEnd() { MoveRight(length - cursor); }

void Line::KillToEnd() { Delete(length - cursor); }

void Line::Clear() {
  MoveToBeginning();
  KillToEnd();
}

// Replaces the whole line, cutting text that does not fit, and leaves the cursor at its end.
void Line::DisplayLine(const std::string& s) {
  Clear();
  size_t n = s.size() < size_t(maxLength - 1) ? s.size() : size_t(maxLength - 1);
  std::memcpy(buffer, s.data(), n);
  buffer[n] = '\0';
  length = int(std::strlen(buffer));  // a NUL in the text ends it
  Put(buffer, length);
  cursor = length;
}

bool Line::IsEmpty() const {
  for (int i = 0; i < length; i++)
    if (!c_isspace(static_cast<unsigned char>(buffer[i]))) return false;
  return true;
}

// Stores the edited text in its history entry before leaving it, so coming back shows the edit. A
// blank line is not stored and the entry keeps its old text.
void Line::MoveUp() {
  if (!IsEmpty()) history.PutLine(buffer);
  if (history.IsAtTop()) return;
  history.UpLine();
  DisplayLine(history.GetLine());
}

void Line::MoveDown() {
  if (!IsEmpty()) history.PutLine(buffer);
  if (history.IsAtBottom()) return;
  history.DownLine();
  DisplayLine(history.GetLine());
}

// The first Ctrl-R takes the typed line as the key and stores it at the current position; repeated
// ones keep that key and go on from the line found last. Read sets the count back to 0 on another
// key, which starts a new search.
void Line::Search() {
  if (search.count == 0) {
    if (IsEmpty()) return;
    history.PutLine(buffer);
    search.key = buffer;
  }
  if (history.Search(search.key, search.count))
    DisplayLine(history.GetLine());
  else
    DisplayLine(search.key);
  search.count++;
}

// Works only with the cursor at the end of a word. The first Tab notes where the word starts and
// its prefix; further Tabs ask for the next completion of that same prefix, not of the word now
// shown. When there are no more, the prefix returns and the row starts over.
void Line::AutoComplete() {
  if (cursor == 0 || is_separator(buffer[cursor - 1])) return;
  if (cursor != length && !is_separator(buffer[cursor])) return;
  if (complete.count == 0) {
    int start = cursor;
    while (start > 0 && !is_separator(buffer[start - 1])) start--;
    complete.start = start;
    complete.prefix.assign(buffer + start, size_t(cursor - start));
  }
  std::string result = match(complete.prefix, complete.count);
  if (!result.empty()) {
    complete.count++;
  } else {
    result = complete.prefix;
    complete.count = 0;
  }
  // A completion that would not fit leaves the word as it stands.
  int word = cursor - complete.start;
  if (length - word + int(result.size()) >= maxLength) return;
  BackSpace(word);
  Insert(result.data(), int(result.size()));
}

// Unknown control characters and page keys are ignored, so only characters meant as text reach the
// buffer.
bool Line::Dispatch(int key) {
  switch (key) {
    case CTRL_A:
    case KEY_HOME:
      MoveToBeginning();
      break;
    case CTRL_B:
    case KEY_LEFT:
      MoveLeft(1);
      break;
    case CTRL_D:
    case KEY_DELETE:
      Delete(1);
      break;
    case CTRL_E:
    case KEY_END:
      MoveToEnd();
      break;
    case CTRL_F:
    case KEY_RIGHT:
      MoveRight(1);
      break;
    case TAB:
      if (match) AutoComplete();
      break;
    case ENTER:
      return true;
    case CTRL_K:
      KillToEnd();
      break;
    case CTRL_N:
    case KEY_DOWN:
      MoveDown();
      break;
    case CTRL_P:
    case KEY_UP:
      MoveUp();
      break;
    case CTRL_R:
      Search();
      break;
    case CTRL_U:
      // Drops the edits by showing the history entry at the current position again.
      DisplayLine(history.GetLine());
      break;
    case KEY_BACKSPACE:
      BackSpace(1);
      break;
    case KEY_INSERT:
      ToggleInsert();
      break;
    case 0:
    case 27:
    case KEY_PAGE_UP:
    case KEY_PAGE_DOWN:
      break;
    default:
      if (key >= 0 && key < 32) break;  // other control characters
      if (key >= 32 && key != 127 && key < 300) {
        char c = char(key & 0xff);
        if (insert)
          Insert(&c, 1);
        else
          Overwrite(&c, 1);
      }
      break;
  }
  return false;
}

void Line::Finish() {
  // The entered text goes into the bottom entry that Read opened, even if the user had moved up to
  // an older line. Blank input removes that entry again.
  history.MoveToBottom();
  history.PutLine(buffer);
  Put("\n", 1);
  terminal->Flush();
  terminal->SetEcho(true);
  if (IsEmpty()) history.DeleteLine();
}

const char* Line::Read() {
  length = cursor = 0;
  buffer[0] = '\0';
  ended = false;
  complete.count = 0;
  search.count = 0;
  history.AddLine("");
  history.MoveToBottom();
  terminal->SetEcho(false);
  for (;;) {
    terminal->Flush();
    int key = terminal->GetKey();
    // Must come before the next test: text typed ahead of the end of input counts as entered and
    // ended stays false. With nothing typed, the end of input reaches the test below.
    if (key == KEY_END_OF_INPUT && length > 0) break;  // the last line had no newline
    if (key == KEY_END_OF_INPUT || key == KEY_WAKE_UP) {
      length = cursor = 0;
      buffer[0] = '\0';
      ended = true;
      break;
    }
    if (Dispatch(key)) break;
    // Tab keeps the completion row going and ends a search, Ctrl-R does the reverse, and other
    // keys end both.
    if (key == TAB) {
      search.count = 0;
    } else if (key == CTRL_R) {
      complete.count = 0;
    } else {
      search.count = 0;
      complete.count = 0;
    }
  }
  Finish();
  return buffer;
}
