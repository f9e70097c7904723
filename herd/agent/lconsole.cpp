/*
 * Keeps one flag per console id; GetUniqueID searches from 0, so a freed low id is handed out
 * again first.
 */
#include "lconsole.h"

IDAllocator::IDAllocator() {
  for (bool& used : idPool) used = false;
}

int IDAllocator::GetUniqueID() {
  for (int id = 0; id < MAX_CONSOLE_CONNECTIONS; id++) {
    if (idPool[id]) continue;
    idPool[id] = true;
    return id;
  }
  return -1;
}

bool IDAllocator::RemoveID(int id) {
  if (id < 0 || id >= MAX_CONSOLE_CONNECTIONS) return false;
  idPool[id] = false;
  return true;
}
