/*
 * Keeps named settings in a sorted map and puts them to use in command texts. Files, descriptors
 * and single definitions all end in the same step, which checks a definition and stores it under
 * its name if that name is still free. Substitution then reads the map to replace each %name in a
 * command. The stream operators send a table as a count followed by its pairs, and a list of
 * tables as a count followed by the tables.
 */
#include "config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "assertion.h"
#include "syscall_check.h"
#include "message.h"
#include "stream.h"
#include "tools.h"

const char* const VARIABLE_CHARSET =
    "_0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

namespace {

// strchr also finds the terminating zero, so '\0' has to be ruled out first.
bool is_name_char(char c) { return c != '\0' && std::strchr(VARIABLE_CHARSET, c); }

// A line of white space only, or whose first other character is "#".
bool is_skipped(const char* line) {
  while (c_isspace((unsigned char)*line)) line++;
  return *line == '\0' || *line == '#';
}

// Closes the file however the reading ends.
struct FileCloser {
  FILE* file;
  ~FileCloser() { std::fclose(file); }
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool equal_any_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace

void Config::ReadConfiguration(const char* configFile) {
  FILE* file = std::fopen(configFile, "re");
  if (!file) Error(170, configFile);
  FileCloser closer{file};
  ReadLines(file);
}

void Config::ReadConfiguration(int fd) {
  // Closing the FILE closes its descriptor, so a duplicate is used and the caller's stays open.
  // Both share one file position, which the reading moves.
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy == -1) syscall_failed(-1, "fcntl", {fd, F_DUPFD_CLOEXEC, 0}, "!= -1");
  FILE* file = fdopen(copy, "r");
  if (!file) {
    // close may change errno, so the value left by fdopen is put back before the failure is
    // raised.
    int saved = errno;
    close(copy);
    errno = saved;
    syscall_failed(0, "fdopen", {copy, "r"}, "!= NULL");
  }
  FileCloser closer{file};
  ReadLines(file);
}

// Lines of up to 255 bytes are read whole; a longer line in pieces of 255
// bytes, each a line of its own.
void Config::ReadLines(void* handle) {
  FILE* file = static_cast<FILE*>(handle);
  char line[256];
  while (std::fgets(line, sizeof line, file))
    if (!is_skipped(line)) AddVariable(line);
}

void Config::AddVariable(const char* definition) {
  Split pieces(definition, "=", false);
  if (pieces.size() != 2) Error(172, definition);
  for (char c : pieces[0])
    if (!is_name_char(c)) Error(173, definition);
  // emplace leaves an existing entry alone: the first definition of a name wins, so sources read
  // earlier take precedence.
  emplace(pieces[0], pieces[1]);
}

// The value of one variable of a command: `child_pid` lists the children
// of the process named by `client_pid`.
bool Config::Substitute(const std::string& name, std::string& value) {
  // This name is computed on each use, even if the table has an entry called child_pid.
  if (name == "child_pid") {
    auto pid = find("client_pid");
    if (pid == end()) return false;
    const std::string& text = pid->second;
    // Ten digits are as many as INT_MAX has; the range check below refuses the larger ten-digit
    // numbers.
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string::npos)
      return false;
    long number = std::strtol(text.c_str(), nullptr, 10);
    if (number <= 0 || number > INT_MAX) return false;
    value.clear();
    find_child(pid_t(number), value);
    return true;
  }
  auto entry = find(name);
  if (entry == end()) return false;
  value = entry->second;
  return true;
}

// With client_pid = 42, "kill %client_pid" has pos 5 and nameEnd 16; those 11 characters become
// "42" and the search resumes at 7.
bool Config::ParseCommand(std::string& command) {
  size_t pos = 0;
  while ((pos = command.find('%', pos)) != std::string::npos) {
    size_t nameEnd = pos + 1;
    while (nameEnd < command.size() && is_name_char(command[nameEnd])) nameEnd++;
    std::string value;
    // A percent sign with no name character behind it fails as well, so "%%" is no escape.
    // Replacements made before the failure remain in the command.
    if (nameEnd == pos + 1 || !Substitute(command.substr(pos + 1, nameEnd - pos - 1), value))
      return false;  // from the first failure on, the command stays as it is
    command.replace(pos, nameEnd - pos, value);
    // Stepping over the value keeps a percent sign inside it from being substituted in turn.
    pos += value.size();
  }
  return true;
}

void Config::Show(int level) {
  for (auto& [name, value] : *this) info(level, "%s=%s\n", name.c_str(), value.c_str());
}

void Config::Show(const char* file, int level) {
  for (auto& [name, value] : *this) info(file, level, "%s=%s\n", name.c_str(), value.c_str());
}

void Config::CheckValue(const std::string& name, const std::vector<std::string>& candidates) {
  // A name that is not in the table gets an entry with an empty value here, and that empty text is
  // what is compared.
  const std::string& value = (*this)[name];
  std::string list;
  for (const std::string& candidate : candidates) {
    if (equal_any_case(value, candidate)) return;
    list += ' ';
    list += candidate;
  }
  Error(174, name.c_str(), list.c_str());
}

Stream& operator<<(Stream& stream, Config& config) {
  stream << int(config.size());
  for (auto& [name, value] : config) stream << name << value;
  return stream;
}

Stream& operator>>(Stream& stream, Config& config) {
  int n;
  stream >> n;
  for (int i = 0; i < n; i++) {
    std::string name, value;
    stream >> name >> value;
    // Assignment replaces a value already present, unlike AddVariable, which keeps it.
    config[name] = value;
  }
  return stream;
}

Stream& operator<<(Stream& stream, std::vector<Config>& list) {
  stream << int(list.size());
  for (Config& config : list) stream << config;
  return stream;
}

Stream& operator>>(Stream& stream, std::vector<Config>& list) {
  list.clear();
  int n;
  stream >> n;
  for (int i = 0; i < n; i++) {
    // Each table is read in place at the end of the list, so it starts out empty.
    list.emplace_back();
    stream >> list.back();
  }
  return stream;
}
