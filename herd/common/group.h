// Sets of client ids as sorted, disjoint, coalesced range lists, and the
// named groups of a session.
#ifndef HERD_GROUP_H
#define HERD_GROUP_H

#include <map>
#include <string>
#include <vector>

#include "range.h"
#include "stream.h"

typedef std::vector<Range> RangeList;
typedef RangeList::iterator range_iterator;

class Group {
 public:
  // Walks the member ids in ascending order; clientId is -1 past the last.
  class iterator {
   public:
    iterator(RangeList::const_iterator first, RangeList::const_iterator last);
    const ClientId& operator*() const { return clientId; }
    bool operator==(const iterator& it) const {
      return firstRange == it.firstRange && clientId == it.clientId;
    }
    bool operator!=(const iterator& it) const { return !(*this == it); }
    iterator& operator++();
    iterator operator++(int);

   private:
    RangeList::const_iterator firstRange;
    RangeList::const_iterator lastRange;
    ClientId clientId;
  };

  Group() = default;
  explicit Group(ClientId id);
  explicit Group(Range r);

  // Each returns the position of the range that holds the added ids; an
  // empty range adds nothing and returns `from`.
  range_iterator Add(ClientId id);
  range_iterator Add(Range r);
  range_iterator Add(Range r, range_iterator from);
  void Add(const Group& g);

  void Delete(ClientId id);
  void Delete(Range r);
  // Returns where the search of a following, higher deletion may start.
  range_iterator Delete(Range r, range_iterator from);
  void Delete(const Group& g);

  bool HasMember(ClientId id) const;
  bool HasRange(const Range& r) const;
  // The number of members smaller than id (a member).
  int Index(ClientId id) const;
  void Clear() { rangeList.clear(); }
  bool Empty() const { return rangeList.empty(); }

  iterator begin() const { return iterator(rangeList.begin(), rangeList.end()); }
  iterator end() const { return iterator(rangeList.end(), rangeList.end()); }
  bool operator==(const Group& g) const { return rangeList == g.rangeList; }
  bool operator!=(const Group& g) const { return !(*this == g); }
  const RangeList& Ranges() const { return rangeList; }

  // Every range's text followed by a blank: "0:2 4 ".
  std::string GetStr() const;
  void Show() const;
  // One line: the name, ":", and a blank and the text of each range.
  void Show(const std::string& name) const;

 private:
  friend Stream& operator>>(Stream& stream, Group& group);
  range_iterator Position(size_t index) { return rangeList.begin() + static_cast<long>(index); }

  RangeList rangeList;
};

// The ranges as the sender holds them: a count, then each range.
Stream& operator<<(Stream& stream, const Group& group);
// Replaces the ranges with those read, uncoalesced; a range that is empty,
// reversed or below 0 is a BrokenConnection.
Stream& operator>>(Stream& stream, Group& group);

// Named groups; a name that begins with a digit is a client number, found
// when the group "all" has it.
class GroupList : public std::map<std::string, Group> {
 public:
  GroupList() : singleClient(0) {}
  // The group of that name, the one-member group of a client number of
  // "all" (valid until the next such lookup), or null.
  Group* FindGroup(const std::string& name);
  // FindGroup's group, else the entry of that name (created empty).
  Group& operator[](const std::string& name);
  void ShowGroup(const std::string& name) const;
  void ShowAll() const;

 private:
  Group singleClient;
};

#endif
