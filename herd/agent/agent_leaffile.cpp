// The leaf configuration file: written by the parent of leaf agents that an
// outside launcher starts, read and removed by such a leaf.  The name is
// predictable, so the file is private: created exclusively with mode 0600,
// and read only when it is a regular file of this user that nobody else may
// read or write.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent.h"
#include "waits.h"
#include "message.h"
#include "tools.h"

namespace {

const char* const LEAF_FILE_COMMENT = "# configuration file for leaf agent";

std::string LeafFilePath(const std::string& clientId, int sessionNum, int fileTag) {
  return "/tmp/.herda." + clientId + ".cfg." + itoa(sessionNum) + "." + itoa(fileTag);
}

// Why the file at `name` may not be read, or "" when it may.  A file that
// is not there is "missing".
std::string Refusal(const char* name) {
  struct stat st;
  if (lstat(name, &st) != 0) return "missing";
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (st.st_uid != getuid()) return "it belongs to another user";
  if (st.st_mode & 077) return "group or others have access to it";
  return "";
}

[[noreturn]] void Quit(const char* format, const std::string& path) {
  std::printf(format, path.c_str());
  std::fflush(stdout);
  std::exit(1);
}

// Leading decimal digits (0 without any).
int LeadingNumber(const std::string& text) {
  long value = 0;
  for (char c : text) {
    if (!c_isdigit(static_cast<unsigned char>(c)) || value > 214748364) break;
    value = value * 10 + (c - '0');
  }
  return int(value);
}

bool RunAndWait(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) dup2(null, 0);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) == -1)
    if (errno != EINTR) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool Agent::CheckConfigFile(const char* name, int timeout) {
  for (int check = 0; check < timeout; check++) {
    if (Refusal(name).empty()) return true;
    sleep(1);
  }
  return false;
}

// Fills serverHost, serverPort and agentId from the file, then removes it.
void Agent::ReadLeafFile() {
  serverConfigFile = LeafFilePath(itoa(taskId), sessionNum, fileTag);
  const char* path = serverConfigFile.c_str();
  if (!CheckConfigFile(path, agentWaits.leafFileChecks)) {
    std::string why = Refusal(path);
    if (why == "missing") Quit("Can't find config file %s.\n", serverConfigFile);
    std::printf("Can't find config file %s.\n", path);
    Quit(("The file %s was not read: " + why + ".\n").c_str(), serverConfigFile);
  }
  for (int read = 0; read < agentWaits.leafFileReads && serverConfig.size() <= 2; read++) {
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st;
      if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == getuid() &&
          !(st.st_mode & 077)) {
        // A half-written file is not complete yet; the next read takes it
        // whole again.
        Config fresh;
        try {
          fresh.ReadConfiguration(fd);
          serverConfig = fresh;
        } catch (Error&) {
        }
      }
      close(fd);
    }
    sleep(1);
  }
  static const char* const fields[] = {"server_host", "server_port", "agent_id"};
  for (const char* field : fields)
    if (!serverConfig.count(field)) {
      std::string why = Refusal(path);
      if (!why.empty() && why != "missing")
        std::printf("The file %s was not read: %s.\n", path, why.c_str());
      Quit((std::string(field) + " field is missing in %s.\n").c_str(), serverConfigFile);
    }
  serverHost = serverConfig["server_host"];
  serverPort = LeadingNumber(serverConfig["server_port"]);
  agentId = LeadingNumber(serverConfig["agent_id"]);
  unlink(path);
}

void Agent::GenerateConfigFile() {
  get_path_name("echo");  // error 190 before any file is written
  auto top = layout.begin();
  const Config own = top->at(0);
  const std::string ownHost = own.count("host") ? own.at("host") : "";
  const std::string ownCanonical = get_hostname(ownHost.c_str());
  for (auto child = layout.begin(top); child != layout.end(top); ++child) {
    if (child.num_of_children() != 0) continue;
    info(logFile.c_str(), 2, "This child will be launched by an external launcher.\n");
    for (const Config& client : *child) {
      const std::string id = client.count("id") ? client.at("id") : "";
      const std::string host = client.count("host") ? client.at("host") : "";
      const std::string agent = client.count("agent_id") ? client.at("agent_id") : "";
      const std::string path = LeafFilePath(id, sessionNum, fileTag);
      std::vector<std::string> lines = {LEAF_FILE_COMMENT, "server_host = " + ownHost,
                                        "server_port = " + itoa(port), "agent_id = " + agent};
      if (get_hostname(host.c_str()) == ownCanonical)
        WriteLeafFile(path, "", lines);
      else
        WriteLeafFile(path, host, lines);
    }
  }
}

// The comment line first, the three variables in a second step.  `host`
// empty: here; otherwise through the remote shell, with every value one
// quoted word of the remote command.
void Agent::WriteLeafFile(const std::string& path, const std::string& host,
                          const std::vector<std::string>& lines) {
  if (host.empty()) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) Error("Failed touch %s\n", path.c_str());
    std::string first = lines[0] + "\n";
    bool ok = write(fd, first.data(), first.size()) == ssize_t(first.size());
    if (close(fd) != 0 || !ok) Error("Failed touch %s\n", path.c_str());
    std::string rest;
    for (size_t i = 1; i < lines.size(); i++) rest += lines[i] + "\n";
    fd = open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) Error("Failed output to %s\n", path.c_str());
    ok = write(fd, rest.data(), rest.size()) == ssize_t(rest.size());
    if (close(fd) != 0 || !ok) Error("Failed output to %s\n", path.c_str());
    return;
  }
  const std::string echo = ShellQuote(get_path_name("echo"));
  const std::string file = ShellQuote(path);
  std::string create = "umask 077 && set -C && " + echo + " " + ShellQuote(lines[0]) + " > " + file;
  std::string append = "umask 077 && {";
  for (size_t i = 1; i < lines.size(); i++) append += " " + echo + " " + ShellQuote(lines[i]) + ";";
  append += " } >> " + file;
  Split program(remoteShell, " ", true);
  for (int step = 0; step < 2; step++) {
    std::vector<std::string> argv(program.begin(), program.end());
    argv.push_back(host);
    argv.push_back("-n");
    argv.push_back(step == 0 ? create : append);
    std::string text;
    for (const std::string& w : argv) text += (text.empty() ? "" : " ") + w;
    info(logFile.c_str(), 2, "%s\n", text.c_str());
    if (!RunAndWait(argv)) Error(step == 0 ? "Failed touch %s\n" : "Failed output to %s\n", path.c_str());
  }
}
