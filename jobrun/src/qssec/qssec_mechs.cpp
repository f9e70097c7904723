// Mechanism lists.
#include "qssec_mechs.h"

#include <algorithm>
#include <cctype>

namespace qssec {

namespace {
// supported_of compares with these exactly, so entries must be in lower case, as parse_mechanisms
// produces.
const char *const IMPLEMENTED[] = {"unix"};
}

std::vector<std::string> parse_mechanisms(const std::string &list) {
  std::vector<std::string> out;
  std::string word;
  // Ends the current word. Empty words from neighbouring separators and repeats are dropped, so
  // "Unix,, unix" gives one "unix" at its first position.
  auto flush = [&]() {
    if (!word.empty() && std::find(out.begin(), out.end(), word) == out.end()) out.push_back(word);
    word.clear();
  };
  for (char c : list) {
    if (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\0') flush();
    else word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // The last word has no separator after it, so it is added here.
  flush();
  return out;
}

std::vector<std::string> supported_of(const std::vector<std::string> &names) {
  std::vector<std::string> out;
  for (const std::string &n : names)
    for (const char *m : IMPLEMENTED)
      if (n == m) out.push_back(n);
  return out;
}

std::string join_mechanisms(const std::vector<std::string> &names) {
  std::string out;
  for (const std::string &n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

}  // namespace qssec
