// Relations, set operations and the text of client-id ranges.
#include "range.h"

#include <algorithm>
#include <cstdio>

#include "assertion.h"

// Both ends count as inside, so adjacent ranges touch: for [0, 3) and [3, 5), 0 <= 3 <= 3 holds.
bool Range::Touches(Range r) const {
  return (first <= r.first && r.first <= last) || (first <= r.last && r.last <= last) ||
         Contains(r) || r.Contains(*this);
}

// As Touches, but strict at the open end: [0, 3) and [3, 5) fail on 3 < 3.
bool Range::Intersects(Range r) const {
  return (first <= r.first && r.first < last) || (first < r.last && r.last <= last) ||
         Contains(r) || r.Contains(*this);
}

// Touching is required, since a gap would be swallowed by the result.
Range Range::Union(Range r) const {
  HERD_ASSERT(Touches(r));
  return Range(std::min(first, r.first), std::max(last, r.last));
}

// What is left must be one non-empty piece: [0, 5) minus [3, 8) gives [0, 3), and [3, 8) minus [0,
// 5) gives [5, 8). An r that covers this whole range fails the second assertion.
Range Range::Difference(Range r) const {
  HERD_ASSERT(!r.Splits(*this));
  if (!Intersects(r)) return *this;
  if (first < r.first) return Range(first, r.first);
  HERD_ASSERT(r.last < last);
  return Range(r.last, last);
}

std::string Range::GetStr() const {
  if (last == first + 1) return std::to_string(first);
  return std::to_string(first) + ":" + std::to_string(last - 1);
}

void Range::Show() const { std::fputs(GetStr().c_str(), stdout); }

Stream& operator<<(Stream& stream, const Range& range) { return stream << range.first << range.last; }

Stream& operator>>(Stream& stream, Range& range) { return stream >> range.first >> range.last; }
