// Waits on many input streams at once and hands each ready stream to the
// handler it was registered with.
#pragma once

#include <sys/epoll.h>

#include <map>
#include <mutex>
#include <set>
#include <vector>

class Stream;

class EventHandler {
 public:
  virtual ~EventHandler() = default;
  // Input is ready on the stream, or it has reached its end.
  virtual void OnData(Stream* stream) = 0;
  // The stream raised BrokenConnection; true lets the listener drop it.
  virtual bool OnConnectionBroken(Stream* stream);
};

// One listener is driven by one thread's loop; Add and Delete may also be
// called from another thread while that loop waits in Listen.  No handler
// runs under the listener's guard.
class Listener {
 public:
  enum PollMethod { SELECT = 0, POLL = 1, EPOLL = 2 };
  static const int MAX_EVENTS = 256;

  Listener();
  // A listener that waits with the given method (epoll falls back to
  // select when it cannot be created).
  explicit Listener(PollMethod method);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  void Add(Stream* stream, EventHandler* handler);
  void Delete(Stream* stream);
  // Waits at most uSeconds microseconds and dispatches; the number of
  // ready streams, 0 on time-out, -1 when a signal interrupted the wait.
  int Listen(int uSeconds);
  int GetSize();
  PollMethod GetMethod();

 private:
  int WaitEpoll(int uSeconds, std::vector<Stream*>& ready);
  int WaitPoll(int uSeconds, std::vector<Stream*>& ready);
  int WaitSelect(int uSeconds, std::vector<Stream*>& ready);
  void Dispatch(Stream* stream);
  void Wake();
  void DrainWake();

  std::map<Stream*, EventHandler*> handlerMap;
  PollMethod pollMethod;
  int epollFd;
  struct epoll_event events[MAX_EVENTS];
  std::mutex guard;            // handlerMap, pollMethod and the epoll set
  std::set<Stream*> detached;  // out of the epoll set while their loss is handled
  int wakeFds[2];              // poll and select: an Add from another thread ends the wait
};
