/*
 * Keeps descriptors in an fd_set, with fdMin and fdMax bounding the loop in CloseAll.
 */
#include "fdtracker.h"

#include <unistd.h>

#include <climits>

FdTracker fdTracker;

FdTracker::FdTracker() { Reset(); }

void FdTracker::Reset() {
  FD_ZERO(&fdSet);
  // These bounds make CloseAll's loop run zero times on an empty set.
  fdMin = INT_MAX;
  fdMax = -1;
}

void FdTracker::Add(int fd) {
  if (fd < 0 || fd >= FD_SETSIZE) return;
  FD_SET(fd, &fdSet);
  if (fd < fdMin) fdMin = fd;
  if (fd > fdMax) fdMax = fd;
}

void FdTracker::Remove(int fd) {
  if (fd < 0 || fd >= FD_SETSIZE) return;
  // The bounds stay wide; CloseAll tests each bit anyway.
  FD_CLR(fd, &fdSet);
}

bool FdTracker::Has(int fd) const { return fd >= 0 && fd < FD_SETSIZE && FD_ISSET(fd, &fdSet); }

void FdTracker::CloseAll() {
  for (int fd = fdMin; fd <= fdMax; fd++)
    if (FD_ISSET(fd, &fdSet)) close(fd);
  Reset();
}
