/*
 * Counts values and hits as log records stream past. OnRecord files a record under its day and
 * counter and hands its non-empty referer and agent to two bounded lists. In each list the entries
 * stay put while a min-heap of their positions finds the least counted one, and a hash index finds
 * a value's entry. Every change must keep heap, heap_index and index in step.
 */
#include "ctl/logsummary.h"

#include <algorithm>
#include <utility>

namespace tolvexap::ctl {

// Capacity must be at least 1, since a full list takes heap_.front().
TopValues::TopValues(std::size_t capacity) : capacity_(capacity) {
  entries_.reserve(capacity_);
  heap_.reserve(capacity_);
  index_.reserve(capacity_);
}

void TopValues::Add(std::string_view value, bool cut) {
  ++total_;
  if (const auto found = index_.find(value); found != index_.end()) {
    Entry& entry = entries_[found->second].entry;
    ++entry.hits;
    entry.cut = entry.cut || cut;
    // A count only grows, so the entry can only move away from the top.
    SiftDown(entries_[found->second].heap_index);
    return;
  }
  if (entries_.size() < capacity_) {
    const std::size_t slot = entries_.size();
    entries_.push_back(Slot{Entry{std::string(value), 1, 0, cut}, heap_.size()});
    heap_.push_back(slot);
    // The key views the stored string, not the caller's bytes, which may be gone after the call.
    index_.emplace(entries_[slot].entry.value, slot);
    SiftUp(heap_.size() - 1);
    return;
  }
  // Full: the least counted value gives its place, and its count, to this one.
  ++evictions_;
  const std::size_t slot = heap_.front();
  Entry& entry = entries_[slot].entry;
  // Erased before the assignment below overwrites the bytes this key views.
  index_.erase(entry.value);
  // If the least count was 7, the newcomer gets over 7 and hits 8: its true count is from 1 to 8.
  entry.over = entry.hits;
  ++entry.hits;
  entry.value.assign(value);
  entry.cut = cut;
  index_.emplace(entry.value, slot);
  SiftDown(0);
}

std::vector<TopValues::Entry> TopValues::Top(std::size_t n) const {
  std::vector<const Entry*> sorted;
  sorted.reserve(entries_.size());
  for (const Slot& slot : entries_) sorted.push_back(&slot.entry);
  const auto before = [](const Entry* a, const Entry* b) {
    return a->hits != b->hits ? a->hits > b->hits : a->value < b->value;
  };
  const std::size_t count = std::min(n, sorted.size());
  std::partial_sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(count), sorted.end(), before);
  std::vector<Entry> top;
  top.reserve(count);
  for (std::size_t i = 0; i < count; ++i) top.push_back(*sorted[i]);
  return top;
}

bool TopValues::Less(std::size_t a, std::size_t b) const {
  return entries_[heap_[a]].entry.hits < entries_[heap_[b]].entry.hits;
}

void TopValues::Swap(std::size_t a, std::size_t b) {
  std::swap(heap_[a], heap_[b]);
  entries_[heap_[a]].heap_index = a;
  entries_[heap_[b]].heap_index = b;
}

void TopValues::SiftUp(std::size_t at) {
  while (at > 0) {
    const std::size_t parent = (at - 1) / 2;
    if (!Less(at, parent)) return;
    Swap(at, parent);
    at = parent;
  }
}

void TopValues::SiftDown(std::size_t at) {
  for (;;) {
    const std::size_t left = 2 * at + 1;
    if (left >= heap_.size()) return;
    std::size_t least = left;
    if (left + 1 < heap_.size() && Less(left + 1, left)) least = left + 1;
    if (!Less(least, at)) return;
    Swap(at, least);
    at = least;
  }
}

MonthSummary::MonthSummary(int year, int month) : year_(year), month_(month) {}

void MonthSummary::OnRecord(const LogRecord& record) {
  ++records_;
  // As the counter file maps them.
  const bool in_range = record.number >= 0 && static_cast<std::size_t>(record.number) < kSlotCount;
  if (!in_range) ++outside_range_;
  const std::size_t counter = in_range ? static_cast<std::size_t>(record.number) : 0;
  // The day must be 1 to 31, as it indexes the rows unchecked.
  ++hits_[static_cast<std::size_t>(record.day - 1)][counter];
  if (!record.fields[kFieldReferer].empty()) referers_.Add(record.fields[kFieldReferer], record.cut[kFieldReferer]);
  if (!record.fields[kFieldAgent].empty()) agents_.Add(record.fields[kFieldAgent], record.cut[kFieldAgent]);
}

void MonthSummary::OnProblem(const LogProblem& /*problem*/) { ++malformed_; }

}  // namespace tolvexap::ctl
