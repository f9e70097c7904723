/*
 * Switches a terminal to byte-at-a-time input and turns the bytes of editing keys into single
 * codes. The constructor saves the settings before changing them, and Restore puts them back.
 * GetKey draws bytes from ReadByte, which waits on the input and the wake descriptor together, and
 * extends a sequence while the key map still has an entry that begins with it.
 */
#include "term.h"

#include <poll.h>

#include <cerrno>
#include <cstdio>

namespace {

// The longest key sequence GetKey collects.
const size_t MAX_SEQUENCE = 16;
const char ESC = 27;

void write_all(int fd, const char* text, size_t n) {
  while (n > 0) {
    ssize_t done = ::write(fd, text, n);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return;  // the terminal's answers are not checked
    text += done;
    n -= static_cast<size_t>(done);
  }
}

}  // namespace

Term::Term(int in, int out) : in(in), out(out), haveSettings(false), oldSettings(), wakeFd(-1) {
  int saved = errno;
  haveSettings = tcgetattr(in, &oldSettings) == 0;
  SetCanonical(false);
  SetWraparound(true);
  SetupKeymap();
  errno = saved;
}

Term::~Term() { Restore(); }

void Term::Restore() {
  // Without a successful save, oldSettings is all zeros and must not reach the terminal.
  if (haveSettings) tcsetattr(in, TCSANOW, &oldSettings);
}

void Term::SetCanonical(bool on) {
  struct termios settings;
  if (tcgetattr(in, &settings) != 0) return;
  if (on) {
    settings.c_lflag |= ICANON;
    // Some systems keep VTIME and VMIN in the slots of VEOL and VEOF, so canonical mode needs the
    // saved values back.
    settings.c_cc[VTIME] = oldSettings.c_cc[VTIME];
    settings.c_cc[VMIN] = oldSettings.c_cc[VMIN];
  } else {
    settings.c_lflag &= ~tcflag_t(ICANON);
    settings.c_cc[VTIME] = 0;
    settings.c_cc[VMIN] = 1;
  }
  tcsetattr(in, TCSANOW, &settings);
}

void Term::SetEcho(bool on) {
  struct termios settings;
  if (tcgetattr(in, &settings) != 0) return;
  if (on)
    settings.c_lflag |= ECHO;
  else
    settings.c_lflag &= ~tcflag_t(ECHO);
  tcsetattr(in, TCSANOW, &settings);
}

void Term::SetWraparound(bool on) {
  const char* codes = on ? "\33[?7h\33[?45h" : "\33[?7l\33[?45l";
  // Both strings are 11 bytes long, 5 for mode 7 and 6 for mode 45; the count must follow any
  // change to them.
  write_all(out, codes, 11);
}

void Term::Write(const char* text, size_t n) { std::fwrite(text, 1, n, stdout); }

void Term::Flush() { std::fflush(stdout); }

void Term::UseXTerm() {
  termcap["kbs"] = "\b";
  termcap["kcuu1"] = "\33OA";
  termcap["kcud1"] = "\33OB";
  termcap["kcuf1"] = "\33OC";
  termcap["kcub1"] = "\33OD";
  termcap["kich1"] = "\33[2~";
  termcap["kdch1"] = "\33[3~";
  termcap["khome"] = "\33OH";
  termcap["kend"] = "\33OF";
  termcap["kpp"] = "\33[5~";
  termcap["knp"] = "\33[6~";
}

void Term::SetupKeymap() {
  UseXTerm();
  static const struct {
    const char* capability;
    int code;
  } capabilities[] = {
      {"kbs", KEY_BACKSPACE}, {"kcuu1", KEY_UP},     {"kcud1", KEY_DOWN},     {"kcuf1", KEY_RIGHT},
      {"kcub1", KEY_LEFT},    {"kich1", KEY_INSERT}, {"kdch1", KEY_DELETE},   {"khome", KEY_HOME},
      {"kend", KEY_END},      {"kpp", KEY_PAGE_UP},  {"knp", KEY_PAGE_DOWN},
  };
  for (const auto& entry : capabilities) keymap[termcap[entry.capability]] = entry.code;
  static const struct {
    const char* sequence;
    int code;
  } fixed[] = {
      {"\177", KEY_BACKSPACE}, {"\b", KEY_BACKSPACE},  {"\33[0A", KEY_UP},     {"\33[0B", KEY_DOWN},
      {"\33[0C", KEY_RIGHT},   {"\33[0D", KEY_LEFT},   {"\33[A", KEY_UP},      {"\33[B", KEY_DOWN},
      {"\33[C", KEY_RIGHT},    {"\33[D", KEY_LEFT},    {"\33OA", KEY_UP},      {"\33OB", KEY_DOWN},
      {"\33OC", KEY_RIGHT},    {"\33OD", KEY_LEFT},    {"\33[2~", KEY_INSERT}, {"\33[3~", KEY_DELETE},
      {"\33[H", KEY_HOME},     {"\33Ow", KEY_END},     {"\33[5~", KEY_PAGE_UP}, {"\33[6~", KEY_PAGE_DOWN},
      {"\33[1~", KEY_HOME},    {"\33[4~", KEY_END},
  };
  // No sequence in the map begins another one. GetKey relies on this: it returns at the first full
  // match, so a longer sequence behind a shorter one would never be reached.
  for (const auto& entry : fixed) keymap[entry.sequence] = entry.code;
}

int Term::ReadByte() {
  for (;;) {
    struct pollfd fds[2] = {{in, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int n = poll(fds, wakeFd >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return KEY_END_OF_INPUT;
    }
    // The wake-up is tested before the input, so waiting keystrokes cannot delay the program's
    // end.
    if (wakeFd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) return KEY_WAKE_UP;
    if (fds[0].revents == 0) continue;
    unsigned char byte;
    ssize_t got = ::read(in, &byte, 1);
    if (got == 1) return byte;
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return KEY_END_OF_INPUT;  // end of file, or the terminal hung up (EIO)
  }
}

int Term::GetKey() {
  std::string bytes;
  for (;;) {
    int byte = ReadByte();
    if (byte < 0) {
      // An end in the middle of a sequence gives up on the sequence; the
      // next call meets the end again and reports it.
      if (bytes.empty() || byte == KEY_WAKE_UP) return byte;
      break;
    }
    bytes.push_back(char(byte));
    // If any entry begins with the bytes so far, the first one not less than them does. For ESC [
    // A, the search lands on ESC O A, then ESC [ 0 A, then the exact entry, which gives KEY_UP.
    auto entry = keymap.lower_bound(bytes);
    if (entry == keymap.end() || entry->first.compare(0, bytes.size(), bytes) != 0) break;
    if (entry->first.size() == bytes.size()) return entry->second;
    if (bytes.size() >= MAX_SEQUENCE) break;
  }
  // At least one byte is present here. The cast keeps high bytes positive, so 0xE9 returns 233 and
  // cannot collide with the negative end codes.
  return bytes[0] == ESC ? 0 : static_cast<unsigned char>(bytes[0]);
}
