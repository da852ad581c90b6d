// What the counter tests of tolvexapctl share, whatever the store: the
// tool's "counter N: WAS -> NEW" lines, import tables, and the rounds of
// edits run while others count, with the account that every hit is found
// exactly once between them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ctl/run_ctl.h"

namespace tolvexap::testing::edits {

namespace fs = std::filesystem;
inline constexpr std::size_t kSlots = 256;

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "counter N: WAS -> NEW" lines of set, reset and import.
struct Change {
  std::int64_t was;
  std::int64_t now;
};
inline std::map<std::size_t, Change> ChangesIn(const std::string& out) {
  std::map<std::size_t, Change> changes;
  for (const std::string& line : Lines(out)) {
    unsigned long slot = 0;
    long long was = 0;
    long long now = 0;
    if (std::sscanf(line.c_str(), "counter %lu: %lld -> %lld", &slot, &was, &now) == 3) changes[slot] = {was, now};
  }
  return changes;
}

inline std::string Describe(const CtlRun& run) {
  return "exit status " + std::to_string(run.status) + "\nstdout:\n" + run.out + "stderr:\n" + run.err;
}

inline std::string CsvOf(const std::array<std::int64_t, kSlots>& values) {
  std::string text = "counter,value\n";
  for (std::size_t slot = 0; slot < kSlots; ++slot)
    text += std::to_string(slot) + "," + std::to_string(values[slot]) + "\n";
  return text;
}

inline std::string JsonOf(const std::array<std::int64_t, kSlots>& values) {
  std::string text = "[";
  for (std::size_t slot = 0; slot < kSlots; ++slot) {
    text += std::string(slot == 0 ? "" : ",") + "\n  {\"counter\": " + std::to_string(slot) +
            ", \"value\": " + std::to_string(values[slot]) + "}";
  }
  return text + "\n]\n";
}

inline std::array<std::int64_t, kSlots> Sequence(std::int64_t first) {
  std::array<std::int64_t, kSlots> values{};
  for (std::size_t slot = 0; slot < kSlots; ++slot) values[slot] = first + static_cast<std::int64_t>(slot);
  return values;
}

// Answers per counter, each the count one hit produced.
using Answers = std::map<std::size_t, std::vector<std::int64_t>>;

// One counter's history as the edits saw it: for each edit in order what it
// found and what it left, then the value at the end.
struct History {
  std::int64_t initial = 0;
  std::vector<Change> edits;
  std::int64_t final_value = 0;
};

// Every hit lands in exactly one span between two edits: the span starting
// at an edit's value holds the answers value+1, value+2, ... up to what the
// next edit found. So the answers, taken together, must be exactly those
// runs: a hit lost leaves a gap, a hit counted twice a repeat, an edit
// undone (a writer putting back an older image) answers that continue an
// old run where a new one should start.
inline ::testing::AssertionResult Accounted(const History& history, std::vector<std::int64_t> answers) {
  std::vector<std::int64_t> expected;
  std::int64_t from = history.initial;
  const auto span = [&](std::int64_t to) -> bool {
    if (to < from) return false;
    for (std::int64_t value = from + 1; value <= to; ++value) expected.push_back(value);
    return true;
  };
  for (std::size_t i = 0; i < history.edits.size(); ++i) {
    if (!span(history.edits[i].was)) {
      return ::testing::AssertionFailure()
             << "edit " << i << " found " << history.edits[i].was << ", less than the " << from << " left before it";
    }
    from = history.edits[i].now;
  }
  if (!span(history.final_value)) {
    return ::testing::AssertionFailure() << "the file ends at " << history.final_value << ", less than the " << from
                                         << " the last edit left";
  }
  std::sort(answers.begin(), answers.end());
  std::sort(expected.begin(), expected.end());
  if (answers != expected) {
    std::vector<std::int64_t> missing;
    std::vector<std::int64_t> extra;
    std::set_difference(expected.begin(), expected.end(), answers.begin(), answers.end(), std::back_inserter(missing));
    std::set_difference(answers.begin(), answers.end(), expected.begin(), expected.end(), std::back_inserter(extra));
    return ::testing::AssertionFailure() << answers.size() << " answers, " << expected.size() << " hits accounted for; "
                                         << missing.size() << " counted values nobody was answered (first "
                                         << (missing.empty() ? -1 : missing[0]) << "), " << extra.size()
                                         << " answers beyond the edits' account (first "
                                         << (extra.empty() ? -1 : extra[0]) << ")";
  }
  return ::testing::AssertionSuccess() << answers.size() << " hits";
}

// Counters the hitters hit, and the edits' values for them: every edit's
// value far from every other's, so that each span of answers is its own.
inline constexpr std::size_t kSetCounter = 10;     // set, and import
inline constexpr std::size_t kResetCounter = 11;   // reset, and import
inline constexpr std::size_t kImportCounter = 12;  // import only
inline const std::vector<std::size_t> kHitCounters = {kSetCounter, kResetCounter, kImportCounter};

inline std::array<std::int64_t, kSlots> ImportValues(int round) {
  std::array<std::int64_t, kSlots> values{};
  for (std::size_t slot = 0; slot < kSlots; ++slot) values[slot] = round * 1000 + static_cast<std::int64_t>(slot);
  values[kSetCounter] = 1'000'000LL * (2 * round + 2);
  values[kResetCounter] = 500'000'000LL + 1'000'000LL * round;
  values[kImportCounter] = 700'000'000LL + 1'000'000LL * round;
  return values;
}
inline std::int64_t SetValue(int round) { return 1'000'000LL * (2 * round + 1); }

// Rounds of set, reset and import on a store while others count; each
// edit's "was -> now" goes into the histories. `store` names the store on
// the tool's command line ("--data-dir DIR", "--store URL").
class EditRounds {
 public:
  EditRounds(std::vector<std::string> store, const fs::path& scratch,
             const std::map<std::size_t, std::int64_t>& initial)
      : store_(std::move(store)), scratch_(scratch) {
    for (const std::size_t counter : kHitCounters)
      histories_[counter].initial = initial.count(counter) ? initial.at(counter) : 0;
  }

  ::testing::AssertionResult Run(int rounds) {
    for (int round = 0; round < rounds; ++round) {
      if (auto result = Edit({"set", std::to_string(kSetCounter), std::to_string(SetValue(round))}, {kSetCounter});
          !result) {
        return result;
      }
      if (auto result = Edit({"reset", std::to_string(kResetCounter)}, {kResetCounter}); !result) return result;
      const fs::path file = scratch_ / ("round" + std::to_string(round) + ".csv");
      std::ofstream(file, std::ios::binary) << CsvOf(ImportValues(round));
      last_import_ = ImportValues(round);
      if (auto result = Edit({"import", file.string()}, kHitCounters, &last_import_); !result) return result;
    }
    return ::testing::AssertionSuccess();
  }

  History& Of(std::size_t counter) { return histories_[counter]; }
  const std::array<std::int64_t, kSlots>& LastImport() const { return last_import_; }

 private:
  // An edit that leaves a counter as it found it prints no line for it.
  ::testing::AssertionResult Edit(const std::vector<std::string>& command, const std::vector<std::size_t>& counters,
                                  const std::array<std::int64_t, kSlots>* imported = nullptr) {
    std::vector<std::string> args = store_;
    args.insert(args.end(), command.begin(), command.end());
    const CtlRun run = RunCtl(args);
    if (run.status != 0)
      return ::testing::AssertionFailure() << ::testing::PrintToString(command) << ": " << Describe(run);
    const std::map<std::size_t, Change> changes = ChangesIn(run.out);
    for (const std::size_t counter : counters) {
      if (const auto found = changes.find(counter); found != changes.end()) {
        histories_[counter].edits.push_back(found->second);
      } else if (imported != nullptr) {
        histories_[counter].edits.push_back({(*imported)[counter], (*imported)[counter]});
      } else {
        return ::testing::AssertionFailure()
               << ::testing::PrintToString(command) << " said nothing of counter " << counter << ": " << run.out;
      }
    }
    return ::testing::AssertionSuccess();
  }

  std::vector<std::string> store_;
  fs::path scratch_;
  std::map<std::size_t, History> histories_;
  std::array<std::int64_t, kSlots> last_import_{};
};

}  // namespace tolvexap::testing::edits
