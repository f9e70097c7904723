#include "listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "assertion.h"
#include "syscall_check.h"
#include "message.h"
#include "stream.h"

namespace {

// Input, end of file, hang-up and error all wake the handler: its read
// then meets the data or the end of the stream.
const uint32_t EPOLL_READY = EPOLLIN | EPOLLHUP | EPOLLERR;
const short POLL_READY = POLLIN | POLLHUP | POLLERR | POLLNVAL;
const int SELECT_LIMIT = 1024;

// Microseconds on a clock that the wall clock's changes do not move.
double steady_microseconds() {
  return double(std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count());
}

}  // namespace

bool EventHandler::OnConnectionBroken(Stream*) { return true; }

Listener::Listener() : Listener(EPOLL) {}

Listener::Listener(PollMethod method) : pollMethod(method), epollFd(-1), wakeFds{-1, -1} {
  if (method == EPOLL) {
    epollFd = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd == -1) pollMethod = SELECT;
  }
  if (pollMethod != EPOLL) {
    if (pipe2(wakeFds, O_CLOEXEC | O_NONBLOCK) == -1)
      syscall_failed(-1, "pipe", {static_cast<void*>(wakeFds)}, "!=-1");
    if (pollMethod == SELECT && wakeFds[0] >= SELECT_LIMIT) pollMethod = POLL;
  }
}

Listener::~Listener() {
  if (epollFd != -1) close(epollFd);
  if (wakeFds[0] != -1) close(wakeFds[0]);
  if (wakeFds[1] != -1) close(wakeFds[1]);
}

int Listener::GetSize() {
  std::lock_guard<std::mutex> lock(guard);
  return int(handlerMap.size());
}

Listener::PollMethod Listener::GetMethod() {
  std::lock_guard<std::mutex> lock(guard);
  return pollMethod;
}

void Listener::Add(Stream* stream, EventHandler* handler) {
  {
    std::lock_guard<std::mutex> lock(guard);
    handlerMap[stream] = handler;
    int fd = stream->FdToRead();
    if (pollMethod == EPOLL) {
      struct epoll_event event = {};
      event.events = EPOLLIN;
      event.data.ptr = stream;
      if (epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) == -1)
        syscall_failed(-1, "epoll_ctl", {epollFd, EPOLL_CTL_ADD, fd, &event}, "!=-1");
      detached.erase(stream);
      return;
    }
    if (pollMethod == SELECT && fd >= SELECT_LIMIT) pollMethod = POLL;
  }
  Wake();
}

void Listener::Delete(Stream* stream) {
  std::lock_guard<std::mutex> lock(guard);
  auto entry = handlerMap.find(stream);
  if (entry == handlerMap.end()) return;
  handlerMap.erase(entry);
  if (pollMethod == EPOLL && detached.erase(stream) == 0) {
    int fd = stream->FdToRead();
    if (epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr) == -1)
      syscall_failed(-1, "epoll_ctl", {epollFd, EPOLL_CTL_DEL, fd, 0}, "!=-1");
  }
}

int Listener::Listen(int uSeconds) {
  HERD_ASSERT(GetSize() > 0);
  std::vector<Stream*> ready;
  int count;
  switch (GetMethod()) {
    case EPOLL:
      count = WaitEpoll(uSeconds, ready);
      break;
    case POLL:
      count = WaitPoll(uSeconds, ready);
      break;
    default:
      count = WaitSelect(uSeconds, ready);
      break;
  }
  for (Stream* stream : ready) Dispatch(stream);
  return count;
}

int Listener::WaitEpoll(int uSeconds, std::vector<Stream*>& ready) {
  int ms = uSeconds / 1000;
  int count = epoll_wait(epollFd, events, MAX_EVENTS, ms);
  if (count == -1) {
    if (errno == EINTR) return -1;
    syscall_failed(-1, "epoll_wait", {epollFd, static_cast<void*>(events), MAX_EVENTS, ms}, "!=-1 || errno==EINTR");
  }
  for (int i = 0; i < count; i++)
    if (events[i].events & EPOLL_READY) ready.push_back(static_cast<Stream*>(events[i].data.ptr));
  return count;
}

// Poll and select see the streams as they were when the wait began.  A
// stream that another thread adds during the wait ends it through the
// wake-up pipe; the wait then starts again with the new stream for the
// time that is left, so a time-out still means that nothing happened.
int Listener::WaitPoll(int uSeconds, std::vector<Stream*>& ready) {
  double deadline = steady_microseconds() + uSeconds;
  for (;;) {
    std::vector<struct pollfd> fds;
    std::vector<Stream*> watched;
    {
      std::lock_guard<std::mutex> lock(guard);
      for (auto& [stream, handler] : handlerMap) {
        fds.push_back({stream->FdToRead(), POLLIN, 0});
        watched.push_back(stream);
      }
    }
    fds.push_back({wakeFds[0], POLLIN, 0});
    int ms = uSeconds / 1000;
    int count = poll(fds.data(), nfds_t(fds.size()), ms);
    if (count == -1) {
      if (errno == EINTR) return -1;
      syscall_failed(-1, "poll", {static_cast<void*>(fds.data()), int(fds.size()), ms},
                     "!=-1 || errno==EINTR");
    }
    if (fds.back().revents) {
      DrainWake();
      count--;
      if (count == 0) {
        uSeconds = int(deadline - steady_microseconds());
        if (uSeconds > 0) continue;
        return 0;
      }
    }
    for (size_t i = 0; i < watched.size(); i++)
      if (fds[i].revents & POLL_READY) ready.push_back(watched[i]);
    return count;
  }
}

// A descriptor above 1023 that another thread adds switches the listener
// to poll under the guard; the wait in progress then hands over to poll for
// the time that is left.
int Listener::WaitSelect(int uSeconds, std::vector<Stream*>& ready) {
  double deadline = steady_microseconds() + uSeconds;
  for (;;) {
    fd_set readSet;
    FD_ZERO(&readSet);
    std::vector<std::pair<Stream*, int>> watched;
    int highest = wakeFds[0];
    bool switched;
    {
      std::lock_guard<std::mutex> lock(guard);
      switched = pollMethod != SELECT;
      for (auto& [stream, handler] : handlerMap) {
        if (switched) break;
        int fd = stream->FdToRead();
        if (fd < 0) continue;
        if (fd >= SELECT_LIMIT) Error(210, SELECT_LIMIT);
        FD_SET(fd, &readSet);
        if (fd > highest) highest = fd;
        watched.emplace_back(stream, fd);
      }
    }
    if (switched) return WaitPoll(uSeconds, ready);
    FD_SET(wakeFds[0], &readSet);
    struct timeval timeout = {uSeconds / 1000000, uSeconds % 1000000};
    int count = select(highest + 1, &readSet, nullptr, nullptr, &timeout);
    if (count == -1) {
      if (errno == EINTR) return -1;
      syscall_failed(-1, "select", {highest + 1, static_cast<void*>(&readSet), 0, 0, static_cast<void*>(&timeout)}, "!=-1 || errno==EINTR");
    }
    if (FD_ISSET(wakeFds[0], &readSet)) {
      DrainWake();
      count--;
      if (count == 0) {
        uSeconds = int(deadline - steady_microseconds());
        if (uSeconds > 0) continue;
        return 0;
      }
    }
    for (auto& [stream, fd] : watched)
      if (FD_ISSET(fd, &readSet)) ready.push_back(stream);
    return count;
  }
}

// A stream removed earlier in the same pass is skipped.  A stream whose
// connection broke leaves the epoll set before its handler is asked, since
// the handler closes it and a closed descriptor that another process still
// shares would stay in the set; it returns when the handler keeps it.
void Listener::Dispatch(Stream* stream) {
  EventHandler* handler;
  {
    std::lock_guard<std::mutex> lock(guard);
    auto entry = handlerMap.find(stream);
    if (entry == handlerMap.end()) return;
    handler = entry->second;
  }
  try {
    handler->OnData(stream);
    return;
  } catch (BrokenConnection&) {
  }
  int fd = stream->FdToRead();
  {
    std::lock_guard<std::mutex> lock(guard);
    if (!handlerMap.count(stream)) return;
    if (pollMethod == EPOLL && !detached.count(stream)) {
      epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
      detached.insert(stream);
    }
  }
  bool drop = true;
  try {
    drop = handler->OnConnectionBroken(stream);
  } catch (...) {
    std::lock_guard<std::mutex> lock(guard);
    if (detached.erase(stream)) handlerMap.erase(stream);
    throw;
  }
  std::lock_guard<std::mutex> lock(guard);
  bool wasDetached = detached.erase(stream) > 0;
  auto entry = handlerMap.find(stream);
  if (entry == handlerMap.end()) return;
  if (drop) {
    handlerMap.erase(entry);
  } else if (wasDetached) {
    struct epoll_event event = {};
    event.events = EPOLLIN;
    event.data.ptr = stream;
    if (epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) == -1)
      syscall_failed(-1, "epoll_ctl", {epollFd, EPOLL_CTL_ADD, fd, &event}, "!=-1");
  }
}

void Listener::Wake() {
  char byte = 1;
  if (wakeFds[1] != -1 && write(wakeFds[1], &byte, 1) < 0) {
    // A full pipe already wakes the wait.
  }
}

void Listener::DrainWake() {
  char bytes[64];
  while (read(wakeFds[0], bytes, sizeof bytes) > 0) {
  }
}
