// The pool of console ids of a root agent.
#ifndef HERD_LCONSOLE_H
#define HERD_LCONSOLE_H

#include "header.h"

class IDAllocator {
 public:
  IDAllocator();
  // The lowest free id, now taken; -1 when every id is in use.
  int GetUniqueID();
  // Frees the id; false (and nothing changes) for an id outside the pool.
  bool RemoveID(int id);

 private:
  bool idPool[MAX_CONSOLE_CONNECTIONS];
};

#endif
