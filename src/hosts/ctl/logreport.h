// "log report": the hits of a period (a month, or any days up to a year)
// added up as the logs stream by, and drawn as one self-contained HTML page
// of inline SVG charts. The counting is the summary's: the same mapping of
// counter numbers, the same bounded lists of referers and agents.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "counter/counterfile.h"
#include "ctl/logreader.h"
#include "ctl/logsummary.h"

namespace tolvexap::ctl {

struct CivilDate {
  int year = 0;
  int month = 0;
  int day = 0;
};

// Days since 1970-01-01 of the proleptic Gregorian calendar, and back.
std::int64_t DayNumber(const CivilDate& date);
CivilDate DateOfDayNumber(std::int64_t number);
// 0 Monday .. 6 Sunday.
int Weekday(std::int64_t day_number);
// "2026-12-03"
std::string DateText(const CivilDate& date);
// YYYY-MM-DD of a real day, else nullopt.
std::optional<CivilDate> ParseDate(std::string_view text);

inline constexpr int kMostReportDays = 366;

// The hits of the days from..to of the chosen counters (all when none is
// chosen), fed one month's log after another.
class PeriodCounts : public LogVisitor {
 public:
  // REQUIRES: from <= to, at most kMostReportDays days.
  PeriodCounts(CivilDate from, CivilDate to, std::span<const std::size_t> counters);

  // The month whose log comes next.
  void BeginMonth(int year, int month);
  void OnRecord(const LogRecord& record) override;
  void OnProblem(const LogProblem& problem) override;

  CivilDate From() const { return from_; }
  CivilDate To() const { return to_; }
  std::size_t Days() const { return per_day_.size(); }
  std::int64_t FirstDayNumber() const { return first_day_; }
  bool AllCounters() const { return all_counters_; }
  const std::bitset<kSlotCount>& Counters() const { return counters_; }

  std::uint64_t Hits() const { return hits_; }
  // Damaged records in the logs read, as log check counts them; their
  // dates are not known, so they are not limited to the period.
  std::uint64_t Malformed() const { return malformed_; }
  std::uint64_t OutsideRange() const { return outside_range_; }
  const std::vector<std::uint64_t>& PerDay() const { return per_day_; }
  const std::array<std::uint64_t, 24>& PerHour() const { return per_hour_; }
  std::array<std::uint64_t, 7> PerWeekday() const;
  const std::array<std::uint64_t, kSlotCount>& PerCounter() const { return per_counter_; }
  const TopValues& Referers() const { return referers_; }
  const TopValues& Agents() const { return agents_; }

  // The first and last hit, as seconds since the period's first midnight.
  std::optional<std::uint64_t> FirstHit() const;
  std::optional<std::uint64_t> LastHit() const;

 private:
  const CivilDate from_;
  const CivilDate to_;
  const std::int64_t first_day_;
  std::bitset<kSlotCount> counters_;
  bool all_counters_ = true;
  std::int64_t month_offset_ = 0;  // of the current month's first day from the period's

  std::uint64_t hits_ = 0;
  std::uint64_t malformed_ = 0;
  std::uint64_t outside_range_ = 0;
  std::uint64_t first_ = UINT64_MAX;
  std::uint64_t last_ = 0;
  std::vector<std::uint64_t> per_day_;
  std::array<std::uint64_t, 24> per_hour_{};
  std::array<std::uint64_t, kSlotCount> per_counter_{};
  TopValues referers_{kTrackedValues};
  TopValues agents_{kTrackedValues};
};

// What the page says of where its figures come from.
struct ReportSources {
  std::vector<std::string> logs;        // the logs read, as the store names them
  std::vector<std::string> missing;     // months without a log, "2026-11"
  std::vector<std::string> incomplete;  // "a_202612.log at offset 1234"
};

// The whole page. `top` bars in each list, the rest summed as "other".
std::string RenderReport(const PeriodCounts& counts, const ReportSources& sources, std::size_t top);

// "1,204"
std::string Grouped(std::uint64_t n);
// Text as HTML shows it, markup characters as references.
std::string HtmlEscaped(std::string_view text);

// One character a value, eight heights of block, a space for zero.
std::string Sparkline(std::span<const std::uint64_t> values);
// Whether fd is a terminal and the locale's characters are UTF-8.
bool ShowsUtf8Blocks(int fd);

}  // namespace tolvexap::ctl
