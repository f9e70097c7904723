// One client program driven through two pipes as if a user typed at it:
// its output read line by line with the prompt recognised, its input
// written, its interrupt command run, and its end.
#ifndef HERD_RCLIENT_H
#define HERD_RCLIENT_H

#include <sys/types.h>

#include <string>

#include "config.h"
#include "range.h"
#include "stream.h"

class Client : public Stream {
 public:
  // The longest piece of output without a newline.
  static const int LINE_MAX_BYTES = 1023;

  // Starts `client` of the configuration; its prompt is `client_prompt`.
  // A child that cannot run the program notes message 140 in `log`.
  Client(ClientId clientId, Config& config, const std::string& log = "");
  ~Client() override = default;

  void Spawn(const char* executable, char** args, const char* mode);

  // The next piece of output, waiting up to the line wait for the rest of a
  // started line that does not end with the prompt; "" when nothing is
  // waiting.  May set ready; throws BrokenConnection once the output has
  // ended.
  std::string ReadLine();
  // The same without waiting: true with a finished piece in `out`, false
  // when nothing is waiting or a started line is not complete yet.
  bool ReadPiece(std::string& out);
  // When the started line counts as complete (microseconds), 0 for none.
  double LineDeadline() const;

  void Write(const void* message, int len);
  void Interrupt(const std::string& command);
  void Kill();
  bool Exists();
  // Closes the pipes and forgets them in the descriptor set.
  void Close();

  ClientId GetId() const { return id; }
  pid_t GetClientPid() const { return clientPid; }
  bool IsReady() const { return ready; }
  const std::string& GetCommand() const { return command; }
  const std::string& GetPrompt() const { return prompt; }

 private:
  std::string Finish();
  static size_t TextEnd(const std::string& text);
  // The started line, white space after it ignored, ends with the prompt.
  bool EndsWithPrompt() const;

  ClientId id;
  std::string prompt;
  std::string command;
  pid_t clientPid;
  std::string line;
  bool ready;
  double lineStart;  // when the first byte of the started line came
  bool ended;        // end of output seen; raised after the last piece
  bool reaped;
  std::string logFile;
};

#endif
