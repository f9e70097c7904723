// The root agent's console service.  The console-connection thread accepts
// consoles on the session's Unix-domain socket, waits for each one's key
// (never longer than the handshake limit, and without holding up the
// others), and refuses a console of another user or with a wrong key.  An
// accepted console is handed to the command loop, which gives it its id and
// the group "all" and registers it: every table the two loops share stays
// on the main thread.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "agent.h"
#include "header.h"
#include "message.h"
#include "syscall_check.h"
#include "tools.h"
#include "waits.h"

namespace {

// The key and its end of message.
const size_t KEY_BYTES = 5;

// A console whose key has not arrived yet.
struct Pending {
  UnixSocket* connection;
  unsigned char bytes[KEY_BYTES];
  size_t got;
  double deadline;
};

void* wthread(void* agent) {
  static_cast<Agent*>(agent)->ConsoleConnHandler();
  return nullptr;
}

int BigEndian(const unsigned char* p) {
  return int((unsigned(p[0]) << 24) | (unsigned(p[1]) << 16) | (unsigned(p[2]) << 8) |
             unsigned(p[3]));
}

void Drop(UnixSocket* connection) {
  connection->Close();
  delete connection;
}

// The refusal -1, then the close; a console that is already gone misses it.
void Refuse(UnixSocket* connection) {
  try {
    *connection << int(-1) << endl;
  } catch (BrokenConnection&) {
  }
  Drop(connection);
}

}  // namespace

// Takes the session's console socket name before any agent of the session
// starts.  A name that another user's file or a live session of this user
// holds ends the root at once, with the session and the holder named.
// Consoles that connect from now on wait for their reply until the console
// service starts.
void Agent::TakeConsoleSocket() {
  info(logFile.c_str(), 2, "Binding on unix socket %s ...\n", hostName.c_str());
  try {
    consoleServer.Bind(hostName);
  } catch (Error& error) {
    struct stat st;
    if (error.errorNo != EADDRINUSE || lstat(hostName.c_str(), &st) != 0) throw;
    struct passwd* owner = getpwuid(st.st_uid);
    const std::string name = owner ? owner->pw_name : "id " + itoa(int(st.st_uid));
    errno = 0;
    Error("Session %d is in use: %s belongs to user %s.\n", sessionNum, hostName.c_str(),
          name.c_str());
  }
  consoleBound = true;
}

// Starts the console thread on the socket that TakeConsoleSocket bound.
void Agent::StartConsoleService() {
  if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) == -1)
    syscall_failed(-1, "pipe2", {static_cast<void*>(wakePipe), O_CLOEXEC | O_NONBLOCK}, "!=-1");
  wakeStream.Redirect(wakePipe[0], -1);
  listener->Add(&wakeStream, this);
  consoleThread = std::thread(wthread, this);
  info(logFile.c_str(), 2, "Console connection handler was started in another thread.\n");
}

// Ends the console thread (it leaves its loop within one wait) and removes
// the socket file this root bound.
void Agent::StopConsoleService() {
  toQuit = true;
  if (consoleThread.joinable()) consoleThread.join();
  if (consoleBound) {
    unlink(hostName.c_str());
    consoleBound = false;
  }
}

void Agent::ConsoleConnHandler() {
  std::vector<Pending> pending;
  const double limit = double(agentWaits.handshakeSeconds) * 1000000.0;
  try {
    while (!toQuit) {
      std::vector<struct pollfd> fds = {{consoleServer.FdToRead(), POLLIN, 0}};
      for (const Pending& p : pending) fds.push_back({p.connection->FdToRead(), POLLIN, 0});
      int ready = poll(fds.data(), nfds_t(fds.size()), agentWaits.passMicroseconds / 1000);
      if (ready < 0 && errno != EINTR)
        syscall_failed(-1, "poll", {static_cast<void*>(fds.data()), int(fds.size()),
                                    agentWaits.passMicroseconds / 1000}, "!=-1 || errno==EINTR");
      const double now = microseconds();
      std::vector<Pending> left;
      for (size_t i = 0; i < pending.size(); i++) {
        Pending p = pending[i];
        if (ready > 0 && fds[i + 1].revents) {
          ssize_t n = read(p.connection->FdToRead(), p.bytes + p.got, KEY_BYTES - p.got);
          if (n > 0) {
            p.got += size_t(n);
          } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            info(logFile.c_str(), 2, "A console left before its handshake was complete.\n");
            Drop(p.connection);
            continue;
          }
          if (p.got == KEY_BYTES) {
            ProcessConsoleKey(p.connection, p.bytes);
            continue;
          }
        }
        if (now > p.deadline) {
          info(logFile.c_str(), 2, "A console sent no session key within %d seconds.\n",
               agentWaits.handshakeSeconds);
          Drop(p.connection);
          continue;
        }
        left.push_back(p);
      }
      pending.swap(left);
      if (ready > 0 && fds[0].revents) {
        info(logFile.c_str(), 2, "A console is trying to connect ...\n");
        UnixAddress address;
        pending.push_back({consoleServer.Accept(address), {}, 0, now + limit});
      }
    }
  } catch (Error& error) {
    // The console service ends; the command loop goes on and tells the
    // consoles.
    error.Show(logFile.c_str(), true);
    std::lock_guard<std::mutex> hold(handOverGuard);
    consoleError = error;
    haveConsoleError = true;
    WakeCommandLoop();
  }
  for (Pending& p : pending) Drop(p.connection);
  consoleServer.Close();
}

// A console's key has arrived: it is refused, or handed to the command
// loop.  Only a console of this user (or root) may join.
void Agent::ProcessConsoleKey(UnixSocket* connection, const unsigned char* bytes) {
  if (bytes[4] != END_OF_LINE) {
    info(logFile.c_str(), 2, "A console sent no valid session key.\n");
    Drop(connection);
    return;
  }
  const int key = BigEndian(bytes);
  uid_t peer;
  try {
    peer = connection->PeerUid();
  } catch (Error&) {
    Drop(connection);
    return;
  }
  if (peer != geteuid() && peer != 0) {
    info(logFile.c_str(), 2, "A console of user %d was refused.\n", int(peer));
    Refuse(connection);
    return;
  }
  if (key != -1 && key != sessionKey) {
    info(logFile.c_str(), 2, "Session key %d does not match.\n", key);
    Refuse(connection);
    return;
  }
  std::lock_guard<std::mutex> hold(handOverGuard);
  handedOver.push_back(connection);
  WakeCommandLoop();
}

void Agent::WakeCommandLoop() {
  char byte = 1;
  if (write(wakePipe[1], &byte, 1) < 0) {
    // A full pipe wakes the loop all the same.
  }
}

// On the main thread: the consoles the console thread accepted get their
// ids and join the command loop; an error of the console service goes to
// every console.
void Agent::TakeHandedOver() {
  char bytes[64];
  while (read(wakePipe[0], bytes, sizeof bytes) > 0) {
  }
  std::vector<UnixSocket*> accepted;
  Error error;
  bool failed = false;
  {
    std::lock_guard<std::mutex> hold(handOverGuard);
    accepted.swap(handedOver);
    failed = haveConsoleError;
    if (failed) error = consoleError;
    haveConsoleError = false;
  }
  for (UnixSocket* connection : accepted) RegisterConsole(connection);
  if (failed) ToConsoles(-1, [&error](Stream& s) { s << MT_CLIENT_ERROR << error; });
}

// The reply (id, then the group of every client not lost) is complete
// before the console is in any table, so that no other frame comes first.
void Agent::RegisterConsole(UnixSocket* connection) {
  const int id = idAllocator.GetUniqueID();
  if (id == -1) {
    info(logFile.c_str(), 2, "Console connection limit was reached.\n");
    try {
      *connection << int(-2) << endl;
    } catch (BrokenConnection&) {
    }
    Drop(connection);
    return;
  }
  try {
    *connection << id << endl << tables.Clients() << endl;
  } catch (BrokenConnection&) {
    info(logFile.c_str(), 2, "A console left before its handshake was complete.\n");
    FreeConsoleId(id);
    Drop(connection);
    return;
  }
  consoleMap[id] = connection;
  listener->Add(connection, this);
  info(logFile.c_str(), 2, "Console %d was connected.\n", id);
}
