// Merged client output: each distinct text once, with the set of client ids
// that printed it, in order of first arrival.
#ifndef HERD_AGGREGATOR_H
#define HERD_AGGREGATOR_H

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "filter.h"
#include "stream.h"

class Aggregator {
 public:
  Aggregator() = default;
  Aggregator(int id, const char* text);

  std::string& ReadValue() { return value; }
  const std::string& ReadValue() const { return value; }
  // Adds the id (or the other entry's ids) when the texts are equal: 0;
  // otherwise -1 and nothing changes.
  int CombineData(int id, const char* text);
  int CombineData(const Aggregator& other);
  // The ids as runs ("0:2 4") followed by the separator " |   ".
  std::string& GetIdString(std::string& out) const;
  // Prints the id text and the text, through the filter when pattern is a
  // non-empty expression (BadFilter when it is malformed).
  void PrintValue(const char* pattern = nullptr);

  std::set<int> idlist;
  std::string value;
  Filter filter;
};

class AggregatorList {
 public:
  AggregatorList() = default;
  AggregatorList(int id, const char* text);
  AggregatorList(const AggregatorList& other);
  ~AggregatorList() = default;

  // Adds the pair to the entry of the same text, or as a new last entry.
  void InsertData(int id, const char* text);
  // Takes the entry over: its ids join the entry of the same text (and the
  // offered entry is freed), or it becomes the new last entry.
  void InsertData(std::unique_ptr<Aggregator> entry);
  // Merges copies of the other list's entries, in its order.
  void InsertData(const AggregatorList& other);
  AggregatorList& operator=(const AggregatorList& other);

  // The entry at index (owned by the list): 0, or -1 when there is none.
  int GetAggregator(int index, Aggregator** out) const;
  int Size() const { return static_cast<int>(datalist.size()); }
  bool HasData() const { return !datalist.empty(); }
  void FreeData() { datalist.clear(); }
  void PrintData();
  // Prints the entries through the filter; a malformed pattern prints the
  // help of the match command (messages 916 and 917) once, and no entry.
  void MatchPrintData(const char* pattern);

 private:
  std::vector<std::unique_ptr<Aggregator>> datalist;
};

// An entry: the id count, the ids ascending, the text.
Stream& operator<<(Stream& stream, const Aggregator& entry);
// Adds the ids read to the entry's ids, then reads its text.
Stream& operator>>(Stream& stream, Aggregator& entry);
Stream& operator<<(Stream& stream, const AggregatorList& list);
// Merges the entries read into the list (the list is not emptied first).
Stream& operator>>(Stream& stream, AggregatorList& list);

#endif
