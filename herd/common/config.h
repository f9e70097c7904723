// Variable tables of name = value settings: read from files and
// definitions, substituted into commands as %name, sent over the stream.
#pragma once

#include <map>
#include <string>
#include <vector>

class Stream;

// The characters of a variable name; a name may begin with any of them.
extern const char* const VARIABLE_CHARSET;

class Config : public std::map<std::string, std::string> {
 public:
  using std::map<std::string, std::string>::map;

  // Reads name = value lines; error 170 when the file cannot be opened.
  void ReadConfiguration(const char* configFile);
  // The same from a descriptor that the caller opened and checked; the
  // descriptor stays open.
  void ReadConfiguration(int fd);
  // Stores one definition unless its name is already defined (172, 173).
  void AddVariable(const char* definition);
  // Substitutes %name in place; true when every percent sign was replaced.
  bool ParseCommand(std::string& command);
  void Show(int level);
  void Show(const char* file, int level);
  // Error 174 unless the value of `name` is one of the candidates (any case).
  void CheckValue(const std::string& name, const std::vector<std::string>& candidates);

 private:
  void ReadLines(void* file);
  bool Substitute(const std::string& name, std::string& value);
};

typedef std::vector<Config> ConfigList;

Stream& operator<<(Stream& stream, Config& config);
// Overwrites the names it reads and keeps the others.
Stream& operator>>(Stream& stream, Config& config);
Stream& operator<<(Stream& stream, std::vector<Config>& list);
// Empties the list first.
Stream& operator>>(Stream& stream, std::vector<Config>& list);
