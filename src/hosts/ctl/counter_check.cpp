/*
 * Compares the counters' slots and size with the standard form, and rewrites what differs. A check
 * lets the store's admin fill a report, adds the reading of each slot to it, and turns the number
 * of findings into the exit status. A repair goes through the store twice: the first edit writes
 * nothing and only records a plan, the second applies it. The plan is shown, and the question
 * asked, between the two, so the second edit compares each planned slot with the bytes recorded
 * earlier before it writes.
 */
#include "ctl/counter_check.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "ctl/counter_access.h"
#include "ctl/output.h"
#include "ctl/slot_form.h"
#include "counter/counterfile.h"
#include "counter/storeadmin.h"

namespace tolvexap::ctl {
namespace {

// The report: one line per thing looked at, and how many were not standard.
class Report final : public TStoreReport {
 public:
  void Standard(const std::string& line) override { text_ += line + ": standard\n"; }
  void Finding(const std::string& line) override {
    text_ += line + "\n";
    ++findings_;
  }
  void Line(const std::string& line) override { text_ += line + "\n"; }
  // Clears the text but keeps the count, so a report written in pieces still ends with the full
  // number of findings.
  void Flush() override {
    WriteOut(text_);
    text_.clear();
  }
  int Findings() const { return findings_; }

 private:
  std::string text_;
  int findings_ = 0;
};

// A standard slot is only counted; one that is not also gets a line of its own, with its bytes and
// the reason.
void CheckSlots(const CounterImage& image, Report& report) {
  std::array<std::size_t, 4> counts{};
  for (std::size_t slot = 0; slot < kSlotCount; ++slot) {
    const std::uint8_t* bytes = image.data() + slot * kSlotSize;
    const SlotReading reading = ReadSlot(bytes);
    ++counts[static_cast<std::size_t>(reading.form)];
    if (!IsStandard(reading.form)) {
      report.Finding("slot " + std::to_string(slot) + ": " + FormName(reading.form) + ": " + SlotText(bytes) + ": " +
                     reading.why);
    }
  }
  const auto count = [&counts](SlotForm form) { return std::to_string(counts[static_cast<std::size_t>(form)]); };
  // The sum takes the forms numbered 0 and 1 as the standard ones, so this line depends on the
  // order of SlotForm's enumerators.
  report.Line("slots: " + std::to_string(counts[0] + counts[1]) + " standard (" + count(SlotForm::kNeverCounted) +
              " never counted), " + count(SlotForm::kOdd) + " odd, " + count(SlotForm::kUnreadable) + " unreadable");
}

// One slot repair shows and then makes, if the slot is still as shown.
struct SlotChange {
  std::size_t slot;
  // The whole slot as it was when planned, kept so that RunRepair can tell whether anything has
  // written to it since.
  std::array<std::uint8_t, kSlotSize> before;
  SlotReading reading;
};

struct RepairPlan {
  bool missing = false;
  std::int64_t size = 0;
  std::vector<SlotChange> slots;

  // A plan left at its default size of 0 counts as a resize too, which is why RunRepair tests
  // `missing` before Empty().
  bool Resizes() const { return size != static_cast<std::int64_t>(kCounterFileSize); }
  bool Empty() const { return slots.empty() && !Resizes(); }
};

// Reads through EditCounters rather than ReadCounters because the plan also needs the size found,
// which comes with the image in the callback. Returning kNothing keeps this pass from writing.
RepairPlan PlanRepair(const Context& context) {
  RepairPlan plan;
  const CounterEditResult result = context.store->EditCounters(CounterFileMissing::kLeave, false,
                                                [&](CounterImage& image, const CounterFileFound& found) {
                                                  plan.size = found.size;
                                                  for (std::size_t slot = 0; slot < kSlotCount; ++slot) {
                                                    const std::uint8_t* bytes = image.data() + slot * kSlotSize;
                                                    SlotReading reading = ReadSlot(bytes);
                                                    if (IsStandard(reading.form)) continue;
                                                    SlotChange change{slot, {}, std::move(reading)};
                                                    std::copy(bytes, bytes + kSlotSize, change.before.begin());
                                                    plan.slots.push_back(std::move(change));
                                                  }
                                                  return CounterWrite::kNothing;
                                                });
  plan.missing = result.status == CounterEditStatus::kMissing;
  return plan;
}

// Says nothing about a size that is already right; 4000 gives "file: 4000 bytes -> 4096", and 5000
// gives the line about cutting.
std::string DescribePlan(const RepairPlan& plan) {
  std::string text;
  for (const SlotChange& change : plan.slots) {
    text += "slot " + std::to_string(change.slot) + ": " + SlotText(change.before.data()) + " (" +
            FormName(change.reading.form) + ") -> \"" + CounterText(change.reading.value) + "\"\n";
  }
  if (plan.size < static_cast<std::int64_t>(kCounterFileSize)) {
    text += "file: " + std::to_string(plan.size) + " bytes -> 4096 (zero bytes past its end, read as never counted)\n";
  } else if (plan.size > static_cast<std::int64_t>(kCounterFileSize)) {
    text += "file: " + std::to_string(plan.size) + " bytes -> 4096 (the bytes past the 256 slots, never read, cut)\n";
  }
  return text;
}

// The answer on a terminal; false unless it is yes.
bool Confirmed(const std::string& path) {
  WriteOut("Make these changes to " + path + "? [y/N] ");
  std::string answer;
  // End of input counts as a no, and so does an empty line. The match is exact: "yEs" or "y" with
  // a space after it declines.
  if (!std::getline(std::cin, answer)) return false;
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES" || answer == "Yes";
}

int Conclude(Report& report) {
  if (report.Findings() == 0) {
    report.Line("check: all standard");
  } else {
    report.Line("check: " + std::to_string(report.Findings()) + " not standard" +
                " (repair rewrites odd and unreadable slots and a file of the wrong size)");
  }
  report.Flush();
  return report.Findings() == 0 ? kExitOk : kExitFindings;
}

}  // namespace

int RunCheck(const Context& context) {
  Report report;
  context.store->Examine(report, [&report](const CounterImage& image) { CheckSlots(image, report); });
  return Conclude(report);
}

int RunRepair(const Context& context, bool yes) {
  context.store->CheckUsable();
  const std::string path = context.store->CountersName();
  const std::string subject = context.store->CountersSubject();
  const RepairPlan plan = PlanRepair(context);
  if (plan.missing) {
    WriteOut(subject + ": missing; nothing to repair\n");
    return kExitOk;
  }
  if (plan.Empty()) {
    WriteOut(subject + ": every slot standard" + context.store->SoundSize() + "; nothing to repair\n");
    return kExitOk;
  }
  WriteOut(DescribePlan(plan));
  if (!yes) {
    // Tested after the plan was written out, so a script without --yes still gets the list of
    // changes along with the failure status.
    if (::isatty(STDIN_FILENO) == 0) {
      // Nobody to ask: declined, as a "no" is.
      throw Failure{kExitFindings,
                    "repair: standard input is not a terminal; give --yes to make these changes; nothing written"};
    }
    if (!Confirmed(path)) {
      WriteOut("nothing written\n");
      return kExitFindings;
    }
  }

  // One change again: only what was shown, and only where the slot is
  // still as shown (a hit meanwhile has rewritten it itself).
  std::size_t rewritten = 0;
  std::vector<std::size_t> moved;
  const CounterEditResult result = context.store->EditCounters(
      CounterFileMissing::kLeave, true, [&](CounterImage& image, const CounterFileFound& found) {
        // Both results start afresh on each call, so should the callback run again, they describe
        // its last run only.
        rewritten = 0;
        moved.clear();
        for (const SlotChange& change : plan.slots) {
          std::uint8_t* bytes = image.data() + change.slot * kSlotSize;
          // All bytes of the slot are compared, not just the value: the planned value was read
          // from exactly these bytes, and storing it over newer ones could undo a count.
          if (std::memcmp(bytes, change.before.data(), kSlotSize) != 0) {
            moved.push_back(change.slot);
            continue;
          }
          StoreSlotValue(bytes, change.reading.value);
          ++rewritten;
        }
        // Judged by the size found now, not by the plan's, so a file brought to 4096 bytes
        // meanwhile with no slot left to rewrite is not written at all.
        const bool resize = found.size != static_cast<std::int64_t>(kCounterFileSize);
        if (rewritten == 0 && !resize) return CounterWrite::kNothing;
        return CounterWrite::kImageTrim;
      });
  if (result.status == CounterEditStatus::kMissing) {
    WriteOut(subject + ": gone meanwhile; nothing written\n");
    return kExitFindings;
  }
  std::string text;
  for (const std::size_t slot : moved)
    text += "slot " + std::to_string(slot) + ": changed meanwhile; left as it is now\n";
  text += "repaired " + path + ": " + Plural(rewritten, "slot") + " rewritten";
  if (plan.Resizes()) text += ", 4096 bytes";
  text += "\n";
  WriteOut(text);
  return StatusAfter(result.owner_fault);
}

}  // namespace tolvexap::ctl
