// A half-open run [first, last) of client ids.
#ifndef HERD_RANGE_H
#define HERD_RANGE_H

#include <string>

#include "stream.h"

// The number of one client, from 0.
typedef int ClientId;

class Range {
 public:
  Range() : first(0), last(0) {}
  Range(int f, int l) : first(f), last(l) {}

  int begin() const { return first; }
  int end() const { return last; }
  bool Empty() const { return first >= last; }

  bool operator==(Range r) const { return first == r.first && last == r.last; }
  bool operator!=(Range r) const { return !(*this == r); }
  // This range ends at or before r begins.
  bool IsBefore(Range r) const { return last <= r.first; }
  // This range begins at or after r ends.
  bool IsAfter(Range r) const { return r.last <= first; }
  bool Contains(Range r) const { return first <= r.first && r.last <= last; }
  // The two overlap or are adjacent.
  bool Touches(Range r) const;
  // The two share at least one id.
  bool Intersects(Range r) const;
  // This range lies strictly inside r: removing it leaves two pieces.
  bool Splits(Range r) const { return r.first < first && last < r.last; }
  Range Union(Range r) const;
  Range Difference(Range r) const;

  // "7" for [7, 8), "0:2" for [0, 3): the last id is shown.
  std::string GetStr() const;
  void Show() const;

  int first;
  int last;
};

Stream& operator<<(Stream& stream, const Range& range);
Stream& operator>>(Stream& stream, Range& range);

#endif
