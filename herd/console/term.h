// The console's terminal: its modes (non-canonical for the whole run, echo
// switched by the line editor, wraparound on) and the key map that turns
// the byte sequences of editing keys into single key codes.
#ifndef HERD_TERM_H
#define HERD_TERM_H

#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <map>
#include <string>

// Key codes beyond the plain bytes 0 to 255.
constexpr int KEY_BACKSPACE = 300;
constexpr int KEY_INSERT = 301;
constexpr int KEY_DELETE = 302;
constexpr int KEY_UP = 303;
constexpr int KEY_DOWN = 304;
constexpr int KEY_RIGHT = 305;
constexpr int KEY_LEFT = 306;
constexpr int KEY_HOME = 307;
constexpr int KEY_END = 308;
constexpr int KEY_PAGE_UP = 309;
constexpr int KEY_PAGE_DOWN = 310;
// Standard input reached its end (or the terminal is gone).
constexpr int KEY_END_OF_INPUT = -1;
// The wake-up descriptor became readable: the program is ending.
constexpr int KEY_WAKE_UP = -2;

// What the line editor needs of a terminal: keys, echo and output.
class LineTerminal {
 public:
  virtual ~LineTerminal() = default;
  virtual int GetKey() = 0;
  virtual void SetEcho(bool on) = 0;
  virtual void Write(const char* text, size_t n) = 0;
  virtual void Flush() = 0;
};

class Term : public LineTerminal {
 public:
  // Saves the settings of `in`, turns canonical mode off and wraparound
  // on (written to `out`), and builds the key map.  Failing terminal calls
  // (`in` is not a terminal) change nothing.
  explicit Term(int in = STDIN_FILENO, int out = STDOUT_FILENO);
  // Puts the saved settings back.
  ~Term() override;
  Term(const Term&) = delete;
  Term& operator=(const Term&) = delete;

  void SetCanonical(bool on);
  void SetEcho(bool on) override;
  void SetWraparound(bool on);
  // One key: a key code, a plain byte, 0 for a sequence the map does not
  // know, KEY_END_OF_INPUT or KEY_WAKE_UP.
  int GetKey() override;
  // Editor output goes to standard output, beside the program's printing.
  void Write(const char* text, size_t n) override;
  void Flush() override;
  // GetKey also watches this descriptor (-1: none) and returns KEY_WAKE_UP
  // once it is readable; the descriptor is never read.
  void SetWakeDescriptor(int fd) { wakeFd = fd; }
  // Applies the settings found at start at once.
  void Restore();

 private:
  void UseXTerm();
  void SetupKeymap();
  // The next byte of `in` (0 to 255), or one of the two end codes.
  int ReadByte();

  int in;
  int out;
  bool haveSettings;
  struct termios oldSettings;
  std::map<std::string, std::string> termcap;
  std::map<std::string, int> keymap;
  std::atomic<int> wakeFd;
};

// The one terminal of the console program.
extern Term term;

#endif
