// Merging, printing and the wire form of client output.
#include "aggregator.h"

#include <cstdint>
#include <cstdio>

#include "message.h"

Aggregator::Aggregator(int id, const char* text) : value(text) { idlist.insert(id); }

// The whole text is compared, so texts that differ only in a trailing newline stay separate
// entries.
int Aggregator::CombineData(int id, const char* text) {
  if (value != text) return -1;
  idlist.insert(id);
  return 0;
}

int Aggregator::CombineData(const Aggregator& other) {
  if (value != other.value) return -1;
  // The set keeps an id once even when both entries hold it.
  idlist.insert(other.idlist.begin(), other.idlist.end());
  return 0;
}

// Neighbouring ids fold into one run: {0, 1, 2, 4} gives "0:2 4 |   ", and a run of one id is
// written without a colon.
std::string& Aggregator::GetIdString(std::string& out) const {
  out.clear();
  for (auto it = idlist.begin(); it != idlist.end();) {
    int first = *it, last = first;
    // The INT32_MAX test has to come before last + 1, which would overflow there.
    for (++it; it != idlist.end() && last != INT32_MAX && *it == last + 1; ++it) last = *it;
    if (!out.empty()) out += ' ';
    out += std::to_string(first);
    if (last != first) out += ":" + std::to_string(last);
  }
  out += " |   ";
  return out;
}

void Aggregator::PrintValue(const char* pattern) {
  std::string ids;
  GetIdString(ids);
  if (pattern == nullptr || *pattern == '\0') {
    std::printf("%s%s", ids.c_str(), value.c_str());
    return;
  }
  // The ids stand in front of the first line only, so a pattern can match them there but not on
  // the later lines of the text.
  filter.MatchPrint((ids + value).c_str(), pattern);
}

AggregatorList::AggregatorList(int id, const char* text) { InsertData(id, text); }

AggregatorList::AggregatorList(const AggregatorList& other) { InsertData(other); }

// At most one entry holds a given text, so the search may stop at the first that accepts the id.
void AggregatorList::InsertData(int id, const char* text) {
  for (auto& entry : datalist)
    if (entry->CombineData(id, text) == 0) return;
  datalist.push_back(std::make_unique<Aggregator>(id, text));
}

void AggregatorList::InsertData(std::unique_ptr<Aggregator> entry) {
  for (auto& mine : datalist)
    if (mine->CombineData(*entry) == 0) return;
  datalist.push_back(std::move(entry));
}

void AggregatorList::InsertData(const AggregatorList& other) {
  if (&other == this) return;  // merging a list into itself adds nothing
  for (const auto& entry : other.datalist) {
    // Only the ids and the text are copied; the new entry starts with a filter of its own, and the
    // other list keeps its entries.
    auto copy = std::make_unique<Aggregator>();
    copy->idlist = entry->idlist;
    copy->value = entry->value;
    InsertData(std::move(copy));
  }
}

AggregatorList& AggregatorList::operator=(const AggregatorList& other) {
  // Without this test a self-assignment would free the entries before they could be copied.
  if (&other != this) {
    FreeData();
    InsertData(other);
  }
  return *this;
}

int AggregatorList::GetAggregator(int index, Aggregator** out) const {
  if (index < 0 || index >= Size()) return -1;
  *out = datalist[static_cast<size_t>(index)].get();
  return 0;
}

void AggregatorList::PrintData() {
  for (auto& entry : datalist) entry->PrintValue(nullptr);
}

void AggregatorList::MatchPrintData(const char* pattern) {
  try {
    // The pattern is compiled anew for each entry before that entry prints, so a malformed one
    // already throws at the first. An empty list never looks at the pattern.
    for (auto& entry : datalist) entry->PrintValue(pattern);
  } catch (const BadFilter&) {
    std::printf("%s\n\n%s", get_message(916), get_message(917));
  }
}

Stream& operator<<(Stream& stream, const Aggregator& entry) {
  // The count goes first because the reader has no other sign of where the ids end and the text
  // begins.
  stream << static_cast<int>(entry.idlist.size());
  for (int id : entry.idlist) stream << id;
  return stream << entry.value;
}

Stream& operator>>(Stream& stream, Aggregator& entry) {
  int n;
  stream >> n;
  for (int i = 0; i < n; i++) {
    int id;
    stream >> id;
    entry.idlist.insert(id);
  }
  return stream >> entry.value;
}

Stream& operator<<(Stream& stream, const AggregatorList& list) {
  stream << list.Size();
  for (int i = 0; i < list.Size(); i++) {
    Aggregator* entry;
    list.GetAggregator(i, &entry);
    stream << *entry;
  }
  return stream;
}

Stream& operator>>(Stream& stream, AggregatorList& list) {
  int count;
  stream >> count;
  for (int i = 0; i < count; i++) {
    // An entry cut short by a broken stream is freed; those before it stay.
    auto entry = std::make_unique<Aggregator>();
    stream >> *entry;
    // Going through InsertData keeps the texts distinct, so the list may grow by fewer entries
    // than the count read.
    list.InsertData(std::move(entry));
  }
  return stream;
}
