// What a month's log adds up to: hits per counter per day, and the values
// of a field (referers, agents) seen most often, in memory that does not
// grow with the log.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ctl/logreader.h"
#include "counter/counterfile.h"

namespace tolvexap::ctl {

// The most frequent values of a stream, tracking at most `capacity` of them
// (the Space-Saving scheme): while no more distinct values have come than
// it tracks, every count is exact; after that a new value takes the place
// of the least counted one and inherits its count, so a count may be too
// high by at most its `over`, and every value seen more often than
// total / capacity times is still in the list.
class TopValues {
 public:
  struct Entry {
    std::string value;       // the first kKeptValueBytes of it
    std::uint64_t hits = 0;  // counted, an upper bound unless exact
    std::uint64_t over = 0;  // how far hits may be above the true count
    bool cut = false;        // some value counted here was longer
  };

  explicit TopValues(std::size_t capacity);
  TopValues(const TopValues&) = delete;
  TopValues& operator=(const TopValues&) = delete;

  void Add(std::string_view value, bool cut);

  // The n with most hits, ties in byte order of the value.
  std::vector<Entry> Top(std::size_t n) const;
  bool Exact() const { return evictions_ == 0; }
  // Distinct values seen when exact; else more than this came.
  std::size_t Distinct() const { return entries_.size(); }
  std::uint64_t Total() const { return total_; }
  std::size_t Capacity() const { return capacity_; }

 private:
  struct Slot {
    Entry entry;
    std::size_t heap_index = 0;
  };
  bool Less(std::size_t a, std::size_t b) const;
  void Swap(std::size_t a, std::size_t b);
  void SiftUp(std::size_t at);
  void SiftDown(std::size_t at);

  const std::size_t capacity_;
  std::uint64_t total_ = 0;
  std::uint64_t evictions_ = 0;
  std::vector<Slot> entries_;      // reserved whole: the index's views into it never move
  std::vector<std::size_t> heap_;  // entries by hits, least on top
  std::unordered_map<std::string_view, std::size_t> index_;
};

inline constexpr std::size_t kTrackedValues = 8192;

// A month's well-formed records added up.
class MonthSummary : public LogVisitor {
 public:
  MonthSummary(int year, int month);

  void OnRecord(const LogRecord& record) override;
  void OnProblem(const LogProblem& problem) override;

  int Year() const { return year_; }
  int Month() const { return month_; }
  std::uint64_t Records() const { return records_; }
  std::uint64_t Malformed() const { return malformed_; }
  // Records whose number was outside 0..255: counted on counter 0, as the
  // hosts count them.
  std::uint64_t OutsideRange() const { return outside_range_; }
  std::uint64_t Hits(int day, std::size_t counter) const { return hits_[static_cast<std::size_t>(day - 1)][counter]; }
  const TopValues& Referers() const { return referers_; }
  const TopValues& Agents() const { return agents_; }

 private:
  const int year_;
  const int month_;
  std::uint64_t records_ = 0;
  std::uint64_t malformed_ = 0;
  std::uint64_t outside_range_ = 0;
  std::array<std::array<std::uint64_t, kSlotCount>, 31> hits_{};
  TopValues referers_{kTrackedValues};
  TopValues agents_{kTrackedValues};
};

}  // namespace tolvexap::ctl
