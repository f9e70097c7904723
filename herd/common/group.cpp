// Client groups: adding and deleting ids, ranges and groups while keeping
// the ranges sorted, disjoint and coalesced; the named groups of a session.
#include "group.h"

#include <climits>
#include <cstdio>

#include "assertion.h"

namespace {
// The range of one id; the largest int names no client (it has no end).
Range single(ClientId id) { return id == INT_MAX ? Range() : Range(id, id + 1); }
}  // namespace

Group::iterator::iterator(RangeList::const_iterator first, RangeList::const_iterator last)
    : firstRange(first), lastRange(last), clientId(first == last ? -1 : first->first) {}

Group::iterator& Group::iterator::operator++() {
  if (firstRange == lastRange) return *this;
  if (++clientId >= firstRange->last) {
    ++firstRange;
    clientId = firstRange == lastRange ? -1 : firstRange->first;
  }
  return *this;
}

Group::iterator Group::iterator::operator++(int) {
  iterator before = *this;
  ++*this;
  return before;
}

Group::Group(ClientId id) { Add(id); }

Group::Group(Range r) { Add(r); }

range_iterator Group::Add(ClientId id) { return Add(single(id)); }

range_iterator Group::Add(Range r) { return Add(r, rangeList.begin()); }

range_iterator Group::Add(Range r, range_iterator from) {
  if (r.Empty()) return from;
  // Behind every range: append without a walk.
  if (!rangeList.empty() && !r.Touches(rangeList.back()) && !r.IsBefore(rangeList.back())) {
    rangeList.push_back(r);
    return Position(rangeList.size() - 1);
  }
  range_iterator at = from;
  while (at != rangeList.end() && !at->Touches(r) && !r.IsBefore(*at)) ++at;
  size_t index = static_cast<size_t>(at - rangeList.begin());
  if (at == rangeList.end() || !r.Touches(*at)) {
    rangeList.insert(at, r);
    return Position(index);
  }
  *at = at->Union(r);
  while (at + 1 != rangeList.end() && at->Touches(*(at + 1))) {
    *at = at->Union(*(at + 1));
    rangeList.erase(at + 1);
  }
  return at;
}

void Group::Add(const Group& g) {
  if (&g == this) return;  // a union with itself changes nothing
  range_iterator at = rangeList.begin();
  for (const Range& r : g.rangeList) at = Add(r, at);
}

void Group::Delete(ClientId id) { Delete(single(id)); }

void Group::Delete(Range r) { Delete(r, rangeList.begin()); }

range_iterator Group::Delete(Range r, range_iterator from) {
  if (r.Empty() || from == rangeList.end()) return from;
  range_iterator at = from;
  while (at != rangeList.end() && !r.Intersects(*at) && !r.IsBefore(*at)) ++at;
  if (at == rangeList.end() || !r.Intersects(*at)) return at;
  size_t index = static_cast<size_t>(at - rangeList.begin());
  if (r.Splits(*at)) {
    Range behind(r.last, at->last);
    at->last = r.first;
    rangeList.insert(at + 1, behind);
    return Position(index + 1);
  }
  // Ranges that r reaches lose their ids; the first one behind r ends it.
  size_t i = index;
  while (i < rangeList.size() && !r.IsBefore(rangeList[i])) {
    if (r.Contains(rangeList[i])) {
      rangeList.erase(Position(i));
    } else {
      rangeList[i] = rangeList[i].Difference(r);
      i++;
    }
  }
  return Position(index);
}

void Group::Delete(const Group& g) {
  if (&g == this) {
    Clear();
    return;
  }
  range_iterator at = rangeList.begin();
  for (const Range& r : g.rangeList) at = Delete(r, at);
}

bool Group::HasMember(ClientId id) const {
  for (const Range& r : rangeList) {
    if (id < r.first) return false;
    if (id < r.last) return true;
  }
  return false;
}

bool Group::HasRange(const Range& r) const {
  for (ClientId id = r.first; id < r.last; id++)
    if (!HasMember(id)) return false;
  return true;
}

int Group::Index(ClientId id) const {
  int n = 0;
  for (const Range& r : rangeList) {
    if (id < r.first) break;
    if (id < r.last) return n + id - r.first;
    n += r.last - r.first;
  }
  // Callers ask only for members.
  herd_assertion_failed("HasMember(id)", __FILE__, __LINE__, __func__);
}

std::string Group::GetStr() const {
  std::string text;
  for (const Range& r : rangeList) text += r.GetStr() + " ";
  return text;
}

void Group::Show() const { std::fputs(GetStr().c_str(), stdout); }

void Group::Show(const std::string& name) const {
  std::string line = name + ": ";
  for (const Range& r : rangeList) line += " " + r.GetStr();
  line += "\n";
  std::fputs(line.c_str(), stdout);
}

Stream& operator<<(Stream& stream, const Group& group) {
  stream << static_cast<int>(group.Ranges().size());
  for (const Range& r : group.Ranges()) stream << r;
  return stream;
}

// Ranges that come in ascending order without a shared id are kept as
// sent; any others are added one by one, so that the group holds its ids
// sorted and disjoint for the operations that rely on it.
Stream& operator>>(Stream& stream, Group& group) {
  int n;
  stream >> n;
  group.Clear();
  bool ordered = true;
  for (int i = 0; i < n; i++) {
    Range r;
    stream >> r;
    if (r.first < 0 || r.first >= r.last) throw BrokenConnection();
    if (!group.rangeList.empty() && r.first < group.rangeList.back().last) ordered = false;
    group.rangeList.push_back(r);
  }
  if (!ordered) {
    RangeList sent;
    sent.swap(group.rangeList);
    for (const Range& r : sent) group.Add(r);
  }
  return stream;
}

Group* GroupList::FindGroup(const std::string& name) {
  if (name.empty() || name[0] < '0' || name[0] > '9') {
    auto it = find(name);
    return it == end() ? nullptr : &it->second;
  }
  // The leading digits; a number beyond int names no client.
  long long number = 0;
  for (size_t i = 0; i < name.size() && name[i] >= '0' && name[i] <= '9'; i++) {
    number = number * 10 + (name[i] - '0');
    if (number > INT_MAX) return nullptr;
  }
  auto all = find("all");
  if (all == end() || !all->second.HasMember(static_cast<ClientId>(number))) return nullptr;
  singleClient = Group(static_cast<ClientId>(number));
  return &singleClient;
}

Group& GroupList::operator[](const std::string& name) {
  if (Group* g = FindGroup(name)) return *g;
  return std::map<std::string, Group>::operator[](name);
}

void GroupList::ShowGroup(const std::string& name) const {
  auto it = find(name);
  if (it == end())
    std::printf("Group '%s' doesn't exist.\n", name.c_str());
  else
    it->second.Show(name);
}

void GroupList::ShowAll() const {
  for (const auto& [name, group] : *this) group.Show(name);
}
