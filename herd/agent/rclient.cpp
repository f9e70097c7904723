/*
 * Runs a client program on two pipes and cuts its output into pieces at a newline, the byte limit,
 * the prompt or a pause. The constructor takes command and prompt from the configuration, and
 * Spawn forks and gives the parent's pipe ends to the Stream. ReadPiece gathers bytes in line, and
 * Finish empties it and sets ready when it finds the prompt; Write clears ready again. Kill and
 * Exists share reaped, which records that the process status has been collected.
 */
#include "rclient.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "fdtracker.h"
#include "message.h"
#include "syscall_check.h"
#include "tools.h"
#include "waits.h"

namespace {

// Puts fd on target for the new program, without close-on-exec.
void MoveTo(int fd, int target) {
  // dup2 onto the same number does nothing and would leave close-on-exec set, so the flag is
  // cleared by hand; a real dup2 copy never carries it.
  if (fd == target)
    fcntl(fd, F_SETFD, 0);
  else
    dup2(fd, target);
}

}  // namespace

Client::Client(ClientId clientId, Config& config, const std::string& log)
    : Stream(-1, -1), id(clientId), clientPid(-1), ready(false), lineStart(0), ended(false),
      reaped(false), logFile(log) {
  prompt = config.count("client_prompt") ? config["client_prompt"] : "";
  command = config.count("client") ? config["client"] : "";
  config.ParseCommand(command);
  Split words(command, " \t", true);
  std::vector<char*> args;
  for (std::string& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  // An empty command leaves only the null entry; Spawn then gets "" and forks nothing.
  Spawn(args[0] ? args[0] : "", args.data(), "rwe");
  // Without this, read would block in ReadPiece instead of reporting that nothing is waiting.
  if (in >= 0) set_nonblocking(in);
}

void Client::Spawn(const char* executable, char** args, const char* mode) {
  const bool r = std::strchr(mode, 'r'), w = std::strchr(mode, 'w'), e = std::strchr(mode, 'e');
  int toClient[2], fromClient[2];
  // On this return in stays -1, so the first ReadPiece throws BrokenConnection.
  if (pipe2(toClient, O_CLOEXEC) != 0) return;
  if (pipe2(fromClient, O_CLOEXEC) != 0) {
    close(toClient[0]);
    close(toClient[1]);
    return;
  }
  pid_t pid = *executable ? fork() : -1;
  if (pid == 0) {
    fdTracker.CloseAll();
    close(toClient[1]);
    close(fromClient[0]);
    if (w)
      MoveTo(toClient[0], 0);
    else
      close(0);
    if (r) {
      // Descriptor 1 must be in place before 2 is copied from it, so that errors join the output
      // in one pipe.
      MoveTo(fromClient[1], 1);
      if (e)
        dup2(1, 2);
      else
        close(2);
    }
    execvp(executable, args);
    if (!logFile.empty()) info(logFile.c_str(), 0, get_message(140), executable);
    // _exit, unlike exit, does not flush the stdio buffers copied from the parent, whose contents
    // would otherwise appear twice.
    _exit(127);
  }
  close(toClient[0]);
  // While the parent held this write end, its read end would never report end of file after the
  // client ended.
  close(fromClient[1]);
  if (pid < 0) {
    // No process: the output is at its end at once, as for a missing program.
    close(toClient[1]);
    close(fromClient[0]);
    ended = true;
    return;
  }
  clientPid = pid;
  int readEnd = -1, writeEnd = -1;
  if (r) {
    readEnd = fromClient[0];
    fdTracker.Add(readEnd);
  } else {
    close(fromClient[0]);
  }
  if (w) {
    writeEnd = toClient[1];
    fdTracker.Add(writeEnd);
  } else {
    close(toClient[1]);
  }
  Redirect(readEnd, writeEnd);
}

double Client::LineDeadline() const {
  // Counted from the first byte, so a client that trickles output cannot put the deadline off.
  return line.empty() ? 0 : lineStart + agentWaits.lineWaitMicroseconds;
}

bool Client::ReadPiece(std::string& out) {
  for (;;) {
    if (ended || in < 0) {
      // A last line without a newline is delivered first; Finish empties it, so the next call
      // throws.
      if (!line.empty()) {
        out = Finish();
        return true;
      }
      ended = true;
      throw BrokenConnection();
    }
    char c;
    ssize_t n = read(in, &c, 1);
    if (n == 1) {
      if (line.empty()) lineStart = microseconds();
      line += c;
      // The limit counts bytes before Finish adds a newline: 1023 bytes without one can give a
      // piece of 1024.
      if (c == '\n' || int(line.size()) >= LINE_MAX_BYTES) {
        out = Finish();
        return true;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (line.empty()) return false;
      // A line that stops at the prompt is the client's ready signal: it
      // needs no wait for more.
      if (!EndsWithPrompt() && microseconds() < LineDeadline()) return false;
      out = Finish();
      return true;
    }
    ended = true;  // end of output, or a read error
  }
}

std::string Client::ReadLine() {
  std::string out;
  for (;;) {
    if (ReadPiece(out)) return out;
    if (line.empty()) return "";
    double left = LineDeadline() - microseconds();
    struct pollfd p = {in, POLLIN, 0};
    // Rounded up to whole milliseconds: 2500 microseconds left wait 3 ms, and 500 wait 1 ms rather
    // than spinning at 0. The result is ignored, as ReadPiece looks again.
    poll(&p, 1, left > 0 ? int(left / 1000) + 1 : 0);
  }
}

// Where the line ends without its trailing white space.
size_t Client::TextEnd(const std::string& text) {
  size_t end = text.size();
  while (end > 0 && c_isspace(static_cast<unsigned char>(text[end - 1]))) end--;
  return end;
}

bool Client::EndsWithPrompt() const {
  const size_t n = prompt.size(), end = TextEnd(line);
  // end >= n keeps the unsigned subtraction from wrapping on a line shorter than the prompt.
  return n > 0 && end >= n && line.compare(end - n, n, prompt) == 0;
}

// The piece ends with a newline; a prompt at its end (white space after it
// ignored) or at its start makes the client ready and is cut off.
std::string Client::Finish() {
  std::string piece;
  piece.swap(line);
  // back() needs a non-empty piece; ReadPiece calls Finish only once line holds a byte.
  if (piece.back() != '\n') piece += '\n';
  const size_t n = prompt.size(), end = TextEnd(piece);
  if (end >= n && piece.compare(end - n, n, prompt) == 0) {
    ready = true;
    return piece.substr(0, end - n);
  }
  if (piece.compare(0, n, prompt) == 0) {
    ready = true;
    // The byte after the prompt goes too: with prompt "db>", "db> 3 rows\n" becomes "3 rows\n".
    return piece.size() > n + 1 ? piece.substr(n + 1) : "";
  }
  return piece;
}

void Client::Write(const void* message, int len) {
  Stream::Write(message, len);
  ready = false;
}

void Client::Interrupt(const std::string& cmd) {
  if (ready || cmd.empty()) return;
  info(3, 832, cmd.c_str());
  pid_t pid = fork();
  if (pid < 0) return;
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Waits for this shell alone, so the client's own status is left for Exists; the agent stands
  // still until the command ends.
  while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
  }
}

void Client::Kill() {
  // Once reaped, the number may belong to another process, and kill with -1 would signal every
  // process it may reach.
  if (clientPid <= 0 || reaped) return;
  signal_child(clientPid, SIGKILL);
  info(3, 831, int(clientPid), SIGKILL);
  kill(clientPid, SIGKILL);  // a client that has just ended is no error
}

bool Client::Exists() {
  if (clientPid <= 0 || reaped) return false;
  for (;;) {
    pid_t rc = waitpid(clientPid, nullptr, WNOHANG);
    if (rc == 0) return true;
    if (rc == clientPid) {
      reaped = true;
      return false;
    }
    if (errno == EINTR) continue;
    syscall_check(rc, false, "waitpid", {int(clientPid), static_cast<const void*>(nullptr),
                                         WNOHANG}, "!= -1");
    // An error such as ECHILD counts as a client that is gone.
    return false;
  }
}

void Client::Close() {
  fdTracker.Remove(in);
  fdTracker.Remove(out);
  Stream::Close();
  // With in at -1, a later ReadPiece cannot read a descriptor number that has been reused.
  Redirect(-1, -1);
}
