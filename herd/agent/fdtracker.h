// The descriptors the agent holds for its clients and its parent: a new
// client process closes them all before it runs its program, so that it
// keeps only its own pipes.
#ifndef HERD_FDTRACKER_H
#define HERD_FDTRACKER_H

#include <sys/select.h>

class FdTracker {
 public:
  FdTracker();
  void Reset();
  // Descriptors outside 0 to FD_SETSIZE - 1 are not tracked; they are
  // close-on-exec like every descriptor of the agent.
  void Add(int fd);
  // A descriptor the agent has closed: a later pipe may reuse its number.
  void Remove(int fd);
  bool Has(int fd) const;
  // Closes every tracked descriptor and empties the set.  Runs in a new
  // child between fork and exec.
  void CloseAll();

 private:
  fd_set fdSet;
  int fdMin;
  int fdMax;
};

extern FdTracker fdTracker;

#endif
