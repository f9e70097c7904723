// The pool of console ids: the lowest free id first, 64 at most, and only
// ids of the pool are freed.
#include <gtest/gtest.h>

#include "lconsole.h"

TEST(IDAllocator, GivesTheLowestFreeIdUpTo64) {
  IDAllocator ids;
  for (int id = 0; id < MAX_CONSOLE_CONNECTIONS; id++) EXPECT_EQ(ids.GetUniqueID(), id);
  EXPECT_EQ(ids.GetUniqueID(), -1);
  EXPECT_TRUE(ids.RemoveID(40));
  EXPECT_TRUE(ids.RemoveID(7));
  EXPECT_EQ(ids.GetUniqueID(), 7);
  EXPECT_EQ(ids.GetUniqueID(), 40);
  EXPECT_EQ(ids.GetUniqueID(), -1);
}

TEST(IDAllocator, RefusesIdsOutsideThePool) {
  IDAllocator ids;
  ids.GetUniqueID();
  for (int id : {-1, MAX_CONSOLE_CONNECTIONS, -2147483647 - 1}) EXPECT_FALSE(ids.RemoveID(id)) << id;
  EXPECT_EQ(ids.GetUniqueID(), 1);
}
