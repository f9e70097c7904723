// Output filter.
#include "filter.h"

#include <cstdio>
#include <cstring>

#include "token.h"

namespace {
// Releases the compiled clauses however MatchPrint ends.
struct Release {
  Filter& filter;
  ~Release() { filter.FreePattern(); }
};
}  // namespace

Filter::~Filter() { FreePattern(); }

void Filter::AddPattern(const std::string& ptn) {
  if (ptn.empty()) return;
  regex_t* reg = new regex_t;
  if (regcomp(reg, ptn.c_str(), REG_EXTENDED | REG_ICASE) != 0) {
    // A failed regcomp leaves nothing for regfree, so only the memory of the structure is
    // released.
    delete reg;
    return;
  }
  reglist.push_back(reg);
}

// Gathers unquoted tokens into one clause until a bar or the end. The tokens error, |, match, disk
// give the clauses "error" and "disk".
int Filter::CompPattern(const char* pattern) {
  Token token(pattern);
  std::string pending;
  for (;;) {
    switch (token.Next()) {
      case IDENTIFIER:
      case NUMBER:
        pending += static_cast<std::string>(token);
        break;
      case SYMBOL:
        if (token != '|') {
          pending += static_cast<std::string>(token);
          break;
        }
        AddPattern(pending);
        pending.clear();
        token.Next();
        // A bar must be followed by the word match; clauses added before the error stay until
        // FreePattern.
        if (token != "match") return -1;
        break;
      case QUOTATION: {
        std::string quoted = token;
        // Drops the first and last characters, the quotes, so a bar inside them belongs to the
        // expression.
        AddPattern(quoted.substr(1, quoted.size() - 2));
        pending.clear();
        break;
      }
      case ERRFORMAT:
        return -1;
      case END:
        AddPattern(pending);
        return 0;
    }
  }
}

int Filter::Match(const char* buff, regex_t* reg) {
  if (buff == nullptr) return -1;
  regmatch_t where[2];
  return regexec(reg, buff, 2, where, 0) == 0 ? 0 : -1;
}

void Filter::MatchPrint(const char* buff, const char* pattern) {
  if (buff == nullptr) return;
  if (pattern == nullptr) {
    std::printf("%s", buff);
    return;
  }
  // Set up before compiling, so that the clauses of a malformed pattern are freed too and the next
  // call starts with none.
  Release release{*this};
  if (CompPattern(pattern) < 0) throw BadFilter();
  const char* line = buff;
  for (;;) {
    const char* newline = std::strchr(line, '\n');
    std::string text = newline ? std::string(line, static_cast<size_t>(newline + 1 - line)) : line;
    // With no clauses, as after an empty pattern, this stays true and every line prints.
    bool all = true;
    for (regex_t* reg : reglist) {
      if (Match(text.c_str(), reg) != 0) {
        all = false;
        break;
      }
    }
    if (all) std::printf("%s", text.c_str());
    if (newline == nullptr) break;
    line = newline + 1;
  }
}

void Filter::FreePattern() {
  for (regex_t* reg : reglist) {
    regfree(reg);
    delete reg;
  }
  // Emptying the list makes a second call harmless, such as the one from the destructor.
  reglist.clear();
}
