/*
 * Counts the access log's records over a period of days and renders the counts as one HTML page
 * with inline SVG charts. PeriodCounts takes in records and problems; BeginMonth must come before
 * a month's records, because a record carries its day but not its month. RenderReport then reads
 * the finished counts and joins the sections built by the chart and list helpers. Those helpers
 * put labels and titles into the markup as they get them, so text from the log is escaped before
 * it reaches them. Days are handled as day numbers, with 1970-01-01 as 0, and turned back into
 * dates for display.
 */
#include "ctl/logreport.h"

#include <langinfo.h>
#include <locale.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <type_traits>
#include <utility>

#include "classlib/text.h"
#include "ctl/output.h"

namespace tolvexap::ctl {

// Years are counted from March, so that a leap day falls at the end of its year and does not shift
// the months after it. For 1970-01-01, y is 1969, era 4, year_of_era 369, day_of_year 306 and
// day_of_era 135080; 4 * 146097 + 135080 - 719468 is 0.
std::int64_t DayNumber(const CivilDate& date) {
  // The days-from-civil count of eras of 400 years.
  const std::int64_t y = date.year - (date.month <= 2 ? 1 : 0);
  // Division truncates toward zero, so a negative y is moved down first: -1 gives era -1 and
  // year_of_era 399, not a negative year of the era.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t year_of_era = y - era * 400;
  const std::int64_t month = date.month > 2 ? date.month - 3 : date.month + 9;
  // The term with 153 gives the days before a month counted from March: 0, 31, 61 and 92 for
  // months 0 to 3.
  const std::int64_t day_of_year = (153 * month + 2) / 5 + date.day - 1;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

CivilDate DateOfDayNumber(std::int64_t number) {
  const std::int64_t z = number + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t day_of_era = z - era * 146097;
  // Taking out the leap days leaves years of 365 days. For the era's last day, 146096, this is
  // 146096 - 100 + 4 - 1 = 145999, which gives year 399; a plain division by 365 would give 400.
  const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t mp = (5 * day_of_year + 2) / 153;
  const auto day = static_cast<int>(day_of_year - (153 * mp + 2) / 5 + 1);
  // mp counts from March as 0, so 10 and 11 are January and February, which belong to the next
  // calendar year; the line below adds it.
  const auto month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const auto year = static_cast<int>(year_of_era + era * 400 + (month <= 2 ? 1 : 0));
  return CivilDate{year, month, day};
}

int Weekday(std::int64_t day_number) {
  // 1970-01-01 was a Thursday.
  const std::int64_t from_monday = (day_number + 3) % 7;
  // The remainder of a negative number is negative or zero in C++: day -4, a Sunday, gives -1 and
  // is moved to 6. Monday is 0.
  return static_cast<int>(from_monday < 0 ? from_monday + 7 : from_monday);
}

// The year must not be negative, as it is cast to an unsigned type. Up to 9999 the text has ten
// characters, and its first seven name the month, which is how the charts and PeriodName use it.
std::string DateText(const CivilDate& date) {
  std::string text;
  AppendZeroPadded(text, static_cast<std::uint64_t>(date.year), 4);
  text += '-';
  AppendZeroPadded(text, static_cast<std::uint64_t>(date.month), 2);
  text += '-';
  AppendZeroPadded(text, static_cast<std::uint64_t>(date.day), 2);
  return text;
}

std::optional<CivilDate> ParseDate(std::string_view text) {
  // The exact length makes leading zeros mandatory: 2024-2-9 is refused.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const std::string_view year = text.substr(0, 4);
  const std::string_view month = text.substr(5, 2);
  const std::string_view day = text.substr(8, 2);
  if (!IsDigits(year) || !IsDigits(month) || !IsDigits(day)) return std::nullopt;
  const auto number = [](std::string_view digits) {
    int value = 0;
    for (const char c : digits) value = value * 10 + (c - '0');
    return value;
  };
  const CivilDate date{number(year), number(month), number(day)};
  // The month is tested before DaysInMonth is called, which needs 1 to 12. 2023-02-29 fails here,
  // 2024-02-29 passes.
  if (date.year < 1 || date.month < 1 || date.month > 12 || date.day < 1 ||
      date.day > DaysInMonth(date.year, date.month)) {
    return std::nullopt;
  }
  return date;
}

PeriodCounts::PeriodCounts(CivilDate from, CivilDate to, std::span<const std::size_t> counters)
    : from_(from), to_(to), first_day_(DayNumber(from)) {
  // Both ends belong to the period, hence the 1 added: 2024-02-28 to 2024-03-01 gives three days.
  // The end must not lie before the start.
  per_day_.assign(static_cast<std::size_t>(DayNumber(to) - first_day_ + 1), 0);
  for (const std::size_t counter : counters) counters_.set(counter);
  // An empty list stands for all counters. That is remembered apart from the set itself, so that
  // CountersName can say so instead of listing them.
  all_counters_ = counters.empty();
  if (all_counters_) counters_.set();
}

// The offset is negative when the period starts inside the month: from 2024-03-15, March has -14,
// so day 15 gets index 0 and day 14 falls out with -1.
void PeriodCounts::BeginMonth(int year, int month) { month_offset_ = DayNumber({year, month, 1}) - first_day_; }

void PeriodCounts::OnRecord(const LogRecord& record) {
  const std::int64_t index = month_offset_ + record.day - 1;
  // Days outside the period are dropped before anything is counted, the out-of-range requests
  // included.
  if (index < 0 || index >= static_cast<std::int64_t>(per_day_.size())) return;
  // As the counter file maps them, and log summary counts them.
  const bool in_range = record.number >= 0 && static_cast<std::size_t>(record.number) < kSlotCount;
  // The mapping comes before the filter, so a request for number -1 is counted when counter 0 was
  // chosen and dropped when it was not.
  const std::size_t counter = in_range ? static_cast<std::size_t>(record.number) : 0;
  if (!counters_.test(counter)) return;
  if (!in_range) ++outside_range_;
  ++hits_;
  ++per_day_[static_cast<std::size_t>(index)];
  ++per_hour_[static_cast<std::size_t>(record.hour)];
  ++per_counter_[counter];
  // Seconds since the period's first midnight: index 1 at 02:03:04 gives (26 * 60 + 3) * 60 + 4 =
  // 93784. MomentText turns this back into a date and time.
  const auto at = static_cast<std::uint64_t>(((index * 24 + record.hour) * 60 + record.minute) * 60 + record.second);
  // Taking the smallest and largest keeps these right even when records are not in time order.
  first_ = std::min(first_, at);
  last_ = std::max(last_, at);
  if (!record.fields[kFieldReferer].empty()) referers_.Add(record.fields[kFieldReferer], record.cut[kFieldReferer]);
  if (!record.fields[kFieldAgent].empty()) agents_.Add(record.fields[kFieldAgent], record.cut[kFieldAgent]);
}

// A problem carries an offset and a text but no day or counter, so it is counted whatever the
// period and the chosen counters are.
void PeriodCounts::OnProblem(const LogProblem& /*problem*/) { ++malformed_; }

std::array<std::uint64_t, 7> PeriodCounts::PerWeekday() const {
  // Summed from the day counts when asked for, so OnRecord keeps no tally of weekdays.
  std::array<std::uint64_t, 7> week{};
  for (std::size_t i = 0; i < per_day_.size(); ++i) {
    week[static_cast<std::size_t>(Weekday(first_day_ + static_cast<std::int64_t>(i)))] += per_day_[i];
  }
  return week;
}

std::optional<std::uint64_t> PeriodCounts::FirstHit() const {
  // first_ holds a real moment only after a hit, so an empty period gives nullopt.
  return hits_ == 0 ? std::nullopt : std::optional<std::uint64_t>(first_);
}
std::optional<std::uint64_t> PeriodCounts::LastHit() const {
  return hits_ == 0 ? std::nullopt : std::optional<std::uint64_t>(last_);
}

std::string Grouped(std::uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where a multiple of three digits is left: 1234567 gets one before its second
    // and its fifth digit. Testing i keeps 123456 from starting with a comma.
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Both kinds of quote are replaced too, so the result also fits inside an attribute value. Apply
// it once: a second pass would escape the ampersands of the first.
std::string HtmlEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string Sparkline(std::span<const std::uint64_t> values) {
  static constexpr const char* kBlocks[] = {"\u2581", "\u2582", "\u2583", "\u2584",
                                            "\u2585", "\u2586", "\u2587", "\u2588"};
  const std::uint64_t most = values.empty() ? 0 : *std::max_element(values.begin(), values.end());
  std::string out;
  for (const std::uint64_t value : values) {
    // Skipping zeros also protects the division below, since most is zero only when all the values
    // are.
    if (value == 0) {
      out += ' ';
      continue;
    }
    // The highest block for the busiest day; any hit at least the lowest.
    const std::uint64_t level = (value * 8 + most - 1) / most;
    // The level is rounded up: with most at 100, a value of 1 gives level 1, 50 gives 4 and 100
    // gives 8.
    out += kBlocks[std::min<std::uint64_t>(level, 8) - 1];
  }
  return out;
}

bool ShowsUtf8Blocks(int fd) {
  // Output to a file or a pipe gets false whatever the locale says.
  if (::isatty(fd) != 1) return false;
  // The user's locale, without making it the tool's.
  const std::unique_ptr<std::remove_pointer_t<locale_t>, void (*)(locale_t)> locale(
      ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr)), ::freelocale);
  if (!locale) return false;
  // The codeset string belongs to the locale object, so it is compared before the unique_ptr frees
  // that object on return.
  const char* codeset = ::nl_langinfo_l(CODESET, locale.get());
  return codeset != nullptr && (::strcasecmp(codeset, "UTF-8") == 0 || ::strcasecmp(codeset, "utf8") == 0);
}

namespace {

// Monday comes first to match Weekday, since WeekdayChart uses one index for this table and for
// the counts.
constexpr const char* kWeekdays[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

// The page's look: no font, picture or script from anywhere.
constexpr std::string_view kStyle =
    R"(:root{--ink:#1d232a;--muted:#5b6670;--line:#dde3e8;--bar:#3b6ea8;--alt:#6f94c2;--hover:#1f4f85;--other:#9aa5b1}
*{box-sizing:border-box}
html{-webkit-text-size-adjust:100%;text-size-adjust:100%}
body{margin:0 auto;max-width:72rem;padding:1rem;font:15px/1.45 system-ui,sans-serif;color:var(--ink);background:#fff}
h1{font-size:1.4rem;margin:.2rem 0 .3rem}
h2{font-size:1.05rem;margin:0 0 .4rem}
p{margin:.2rem 0 .6rem}
.sub,.note,.empty{color:var(--muted)}
.totals{display:grid;grid-template-columns:repeat(auto-fit,minmax(8.5rem,1fr));gap:.5rem;margin:.8rem 0 1rem}
.totals div{border:1px solid var(--line);border-radius:6px;padding:.45rem .7rem}
.totals dt{color:var(--muted);font-size:.85rem}
.totals dd{margin:0;font-size:1.1rem;font-weight:600;font-variant-numeric:tabular-nums;overflow-wrap:anywhere}
.notes{margin:0 0 1rem;padding-left:1.2rem;color:var(--muted)}
section{margin:0 0 1.4rem;break-inside:avoid;page-break-inside:avoid}
.row{display:grid;grid-template-columns:repeat(auto-fit,minmax(min(100%,24rem),1fr));gap:0 1.6rem}
@media (min-width:52rem){.row.time{grid-template-columns:2fr 1fr}}
.scroll{overflow-x:auto}
svg{display:block;width:100%;height:auto}
svg text{font-size:12px;fill:var(--muted);font-variant-numeric:tabular-nums}
.grid{stroke:var(--line);stroke-width:1}
.axis{stroke:var(--muted);stroke-width:1}
.slot{fill:transparent}
.fill{fill:var(--bar)}
.alt .fill{fill:var(--alt)}
.other .fill{fill:var(--other)}
.bar:hover .fill{fill:var(--hover)}
.bar:hover .slot{fill:#eef2f6}
table.top{width:100%;border-collapse:collapse;table-layout:fixed}
.top th{text-align:left;font-weight:normal;color:var(--muted);font-size:.85rem;padding:.1rem .3rem;border-bottom:1px solid var(--line)}
.top td{padding:.18rem .3rem;vertical-align:middle;border-bottom:1px solid var(--line)}
.top .label{width:50%;overflow-wrap:anywhere}
.top .n{width:7rem;text-align:right;font-variant-numeric:tabular-nums;white-space:nowrap}
.top th.n{text-align:right}
.top svg{height:.95rem}
.top .other td{color:var(--muted)}
@media (max-width:30rem){body{padding:.6rem}.top .label{width:50%}.top .n{width:5.5rem}}
@media print{body{max-width:none;padding:0;font-size:10pt}.scroll{overflow:visible}svg.days{min-width:0!important}
*{-webkit-print-color-adjust:exact;print-color-adjust:exact}.bar:hover .slot{fill:transparent}})";

// Numbers in SVG attributes, a tenth of a unit at most.
std::string Num(double value) {
  // The decimal point follows the process's C locale. SVG needs a full stop here, so the tool must
  // not switch to a locale that writes a comma. A trailing ".0" is dropped below: 20.0 becomes 20.
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  std::string out = text;
  if (out.size() > 2 && out.compare(out.size() - 2, 2, ".0") == 0) out.resize(out.size() - 2);
  return out;
}

std::string HitsText(std::uint64_t n) { return Grouped(n) + (n == 1 ? " hit" : " hits"); }

// Seconds since the period's first midnight as a date and time.
std::string MomentText(const PeriodCounts& counts, std::uint64_t at) {
  // The moment is relative to the period, so the number of its first day is added to find the
  // date.
  const auto day = static_cast<std::int64_t>(at / 86400);
  std::string text = DateText(DateOfDayNumber(counts.FirstDayNumber() + day)) + " ";
  AppendZeroPadded(text, at / 3600 % 24, 2);
  text += ':';
  AppendZeroPadded(text, at / 60 % 60, 2);
  text += ':';
  AppendZeroPadded(text, at % 60, 2);
  return text;
}

// The gridline step for a scale up to `most`: 1, 2 or 5 times a power of
// ten, about four lines.
std::uint64_t GridStep(std::uint64_t most) {
  // A quarter of most, rounded up, is the smallest step that covers the scale with four lines
  // above zero.
  const std::uint64_t rough = std::max<std::uint64_t>(1, (most + 3) / 4);
  std::uint64_t power = 1;
  while (power <= rough / 10) power *= 10;
  for (const std::uint64_t times : {1, 2, 5}) {
    // For a most of 130, rough is 33 and power 10, so 50 is chosen. For 230, rough is 58, which 50
    // does not reach, and the fallback below gives 100.
    if (times * power >= rough) return times * power;
  }
  return 10 * power;
}

// HourChart and WeekdayChart fill the members by position, so their order matters.
struct Column {
  std::string label;  // under the bar; may be empty
  std::string title;  // what hovering and a screen reader tell, escaped
  std::uint64_t value = 0;
  bool alt = false;
};

// Upright bars on a scale with gridlines; `marks` are a second row of
// labels (index, text) under the first. Its labels stay between
// `label_scale` and 1.3 times their size: it scrolls sideways on a phone
// rather than shrink them, and stops growing on a wide screen.
std::string ColumnChart(std::string_view css_class, std::string_view name, const std::vector<Column>& columns,
                        double slot, double label_scale,
                        const std::vector<std::pair<std::size_t, std::string>>& marks = {}) {
  constexpr double kLeft = 64;
  constexpr double kTop = 8;
  constexpr double kPlot = 160;
  constexpr double kRight = 8;
  // The second row of labels sits 32 units below the bars and needs the deeper margin.
  const double bottom = marks.empty() ? 22 : 38;
  const double width = kLeft + slot * static_cast<double>(columns.size()) + kRight;
  const double height = kTop + kPlot + bottom;
  std::uint64_t most = 0;
  for (const Column& column : columns) most = std::max(most, column.value);
  const std::uint64_t step = GridStep(most);
  // Rounding up to whole steps puts the last gridline at the top of the plot. The scale is at
  // least one step, so a chart of zeros does not divide by zero in y_of.
  const std::uint64_t scale = std::max<std::uint64_t>(step, (most + step - 1) / step * step);
  const auto y_of = [&](std::uint64_t value) {
    // SVG's y grows downward: a value of zero lies at 168, the full scale at 8.
    return kTop + kPlot - kPlot * static_cast<double>(value) / static_cast<double>(scale);
  };

  // The viewBox sets the drawing's own units, and the two widths bound how far it is scaled on
  // screen. Thirty-one days at slot 20 make a width of 692, so with a label_scale of 0.75 the
  // chart is shown between 519 and 899.6 pixels wide.
  std::string out = "<div class=\"scroll\"><svg class=\"" + std::string(css_class) + "\" viewBox=\"0 0 " + Num(width) +
                    " " + Num(height) + "\" style=\"min-width:" + Num(width * label_scale) +
                    "px;max-width:" + Num(width * 1.3) + "px\" role=\"group\" aria-label=\"" + std::string(name) +
                    "\">\n";
  for (std::uint64_t value = 0; value <= scale; value += step) {
    const std::string y = Num(y_of(value));
    out += "<line class=\"" + std::string(value == 0 ? "axis" : "grid") + "\" x1=\"" + Num(kLeft) + "\" x2=\"" +
           Num(width - kRight) + "\" y1=\"" + y + "\" y2=\"" + y + "\"/><text x=\"" + Num(kLeft - 6) + "\" y=\"" +
           Num(y_of(value) + 4) + "\" text-anchor=\"end\" aria-hidden=\"true\">" + Grouped(value) + "</text>\n";
  }
  // Narrow columns get narrower gaps: 4 units at slot 20, less than 1 when a year's days share the
  // width.
  const double gap = std::min(4.0, slot / 5);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const Column& column = columns[i];
    const double x = kLeft + slot * static_cast<double>(i);
    // A slot rectangle of full height lies behind the bar, so that the title can be reached by
    // hovering even where the bar is short or, for a value of zero, not drawn.
    out += "<g class=\"bar";
    if (column.alt) out += " alt";
    // Each bar is named by its title for a screen reader; the axes' text
    // would only repeat it.
    out += "\" role=\"img\"><title>" + column.title + "</title><rect class=\"slot\" x=\"" + Num(x) + "\" y=\"" + Num(kTop) +
           "\" width=\"" + Num(slot) + "\" height=\"" + Num(kPlot) + "\"/>";
    if (column.value != 0) {
      const double top = y_of(column.value);
      // The bar is at least half a unit high: one hit on a scale of 1000 would be 0.16 units and
      // hardly show.
      out += "<rect class=\"fill\" x=\"" + Num(x + gap / 2) + "\" y=\"" + Num(top) + "\" width=\"" + Num(slot - gap) +
             "\" height=\"" + Num(std::max(0.5, kTop + kPlot - top)) + "\"/>";
    }
    out += "</g>";
    if (!column.label.empty()) {
      out += "<text x=\"" + Num(x + slot / 2) + "\" y=\"" + Num(kTop + kPlot + 15) + "\" text-anchor=\"middle\" aria-hidden=\"true\">" +
             column.label + "</text>";
    }
    out += "\n";
  }
  for (const auto& [index, text] : marks) {
    out += "<text x=\"" + Num(kLeft + slot * static_cast<double>(index)) + "\" y=\"" + Num(kTop + kPlot + 32) +
           "\" aria-hidden=\"true\">" + text + "</text>\n";
  }
  return out + "</svg></div>\n";
}

std::string DayChart(const PeriodCounts& counts) {
  const std::size_t days = counts.Days();
  // Every day's number when they fit, else weeks' or half months' first days.
  const auto labelled = [days](int day_of_month) {
    if (days <= 31) return true;
    // Labels fall on days 1, 8, 15 and 22. Day 29 is left out because it would crowd the next
    // month's 1.
    if (days <= 93) return (day_of_month - 1) % 7 == 0 && day_of_month < 29;
    return day_of_month == 1 || day_of_month == 15;
  };
  // Up to 62 days, a column is 20 units wide. Beyond that, the columns share the 1240 units that
  // 62 of them take, so 366 days get about 3.4 each.
  const double slot = days <= 62 ? 20 : 1240.0 / static_cast<double>(days);
  std::vector<Column> columns;
  std::vector<std::pair<std::size_t, std::string>> marks;
  columns.reserve(days);
  for (std::size_t i = 0; i < days; ++i) {
    const std::int64_t number = counts.FirstDayNumber() + static_cast<std::int64_t>(i);
    const CivilDate date = DateOfDayNumber(number);
    const std::uint64_t hits = counts.PerDay()[i];
    Column column;
    if (labelled(date.day)) column.label = std::to_string(date.day);
    column.title = DateText(date) + ": " + HitsText(hits);
    column.value = hits;
    column.alt = Weekday(number) >= 5;
    columns.push_back(std::move(column));
    // The first column is marked even when the period starts inside a month, so the day numbers
    // beneath the bars can be placed.
    if (i == 0 || date.day == 1) marks.emplace_back(i, DateText(date).substr(0, 7));
  }
  return "<section id=\"days\"><h2>Hits per day</h2>\n" +
         ColumnChart("days", "Hits per day", columns, slot, 0.75, marks) +
         "<p class=\"note\">Saturdays and Sundays in the lighter colour.</p></section>\n";
}

std::string HourChart(const PeriodCounts& counts) {
  std::vector<Column> columns;
  for (std::size_t hour = 0; hour < 24; ++hour) {
    std::string from;
    AppendZeroPadded(from, hour, 2);
    // Both ends of the range use the same hour text, so hour 9 reads 09:00 to 09:59. Its count
    // sums that hour over the period's days.
    columns.push_back(Column{std::to_string(hour),
                             from + ":00\u2013" + from + ":59: " + HitsText(counts.PerHour()[hour]),
                             counts.PerHour()[hour], false});
  }
  return "<section id=\"hours\"><h2>Hits by hour of the day</h2>\n" +
         ColumnChart("hours", "Hits by hour of the day", columns, 20, 0.6) + "</section>\n";
}

std::string WeekdayChart(const PeriodCounts& counts) {
  const std::array<std::uint64_t, 7> week = counts.PerWeekday();
  std::vector<Column> columns;
  for (std::size_t day = 0; day < 7; ++day) {
    // The label is the first three letters of the name. Days 5 and 6 take the lighter colour, as
    // in DayChart.
    columns.push_back(Column{std::string(kWeekdays[day], 3), std::string(kWeekdays[day]) + ": " + HitsText(week[day]),
                             week[day], day >= 5});
  }
  return "<section id=\"weekdays\"><h2>Hits by day of the week</h2>\n" +
         ColumnChart("weekdays", "Hits by day of the week", columns, 32, 0.6) + "</section>\n";
}

// The bar's length comes from value and the printed count from shown, so the count can carry a
// less-or-equal sign without affecting the bar.
struct ListRow {
  std::string label;  // escaped
  std::string title;  // escaped
  std::string shown;  // the count column
  std::uint64_t value = 0;
  bool other = false;
};

// Horizontal bars, one a table row: the value, its bar, its count.
std::string ListTable(std::string_view heading, const std::vector<ListRow>& rows) {
  // Starting at 1 keeps the division below defined when no row has hits.
  std::uint64_t most = 1;
  for (const ListRow& row : rows) most = std::max(most, row.value);
  std::string out = "<table class=\"top\"><thead><tr><th class=\"label\" scope=\"col\">" + std::string(heading) +
                    "</th><th scope=\"col\">share</th><th class=\"n\" scope=\"col\">hits</th></tr></thead><tbody>\n";
  for (const ListRow& row : rows) {
    // Bars are relative to the largest row, which may be the "other" row, and not to the total: 50
    // hits beside a largest row of 200 give 250 of the 1000 units.
    const double width = 1000.0 * static_cast<double>(row.value) / static_cast<double>(most);
    // The bdi element keeps right-to-left text in a value from reordering what stands around it.
    // Without a fixed aspect ratio, the svg stretches to fill its cell.
    out += std::string(row.other ? "<tr class=\"other\">" : "<tr>") + "<td class=\"label\"><bdi>" + row.label +
           "</bdi></td><td><svg viewBox=\"0 0 1000 14\" preserveAspectRatio=\"none\"><g class=\"bar" +
           (row.other ? " other" : "") + "\" role=\"img\"><title>" + row.title +
           "</title><rect class=\"slot\" width=\"1000\" height=\"14\"/><rect class=\"fill\" width=\"" +
           Num(std::max(width, 1.0)) + "\" height=\"14\"/></g></svg></td><td class=\"n\">" + row.shown + "</td></tr>\n";
  }
  return out + "</tbody></table>\n";
}

std::string CounterList(const PeriodCounts& counts, std::size_t top) {
  std::vector<std::pair<std::uint64_t, std::size_t>> hit;
  for (std::size_t counter = 0; counter < kSlotCount; ++counter) {
    if (counts.PerCounter()[counter] != 0) hit.emplace_back(counts.PerCounter()[counter], counter);
  }
  // Most hits first, ties by number.
  std::sort(hit.begin(), hit.end(),
            [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
  std::vector<ListRow> rows;
  std::uint64_t rest = 0;
  for (std::size_t i = 0; i < hit.size(); ++i) {
    const auto [hits, counter] = hit[i];
    // The list is sorted by hits, so the counters past top are the least hit ones; they are summed
    // into a single row.
    if (i >= top) {
      rest += hits;
      continue;
    }
    const std::string label = "counter " + std::to_string(counter);
    rows.push_back(ListRow{label, label + ": " + HitsText(hits), Grouped(hits), hits, false});
  }
  if (rest != 0) {
    // Every entry in hit has hits, so rest is nonzero only when there are more entries than top,
    // and the subtraction cannot wrap.
    const std::string label = "other (" + Plural(hit.size() - top, "counter") + ")";
    rows.push_back(ListRow{label, label + ": " + HitsText(rest), Grouped(rest), rest, true});
  }
  return "<section id=\"counters\"><h2>Top counters</h2>\n<p class=\"note\">" + Grouped(hit.size()) +
         (hit.size() == 1 ? " counter" : " counters") + " hit.</p>\n" + ListTable("counter", rows) + "</section>\n";
}

// noun: "referer"
std::string ValueList(const char* id, const char* heading, const std::string& noun, const TopValues& values,
                      std::uint64_t hits, std::size_t top) {
  std::string out = "<section id=\"" + std::string(id) + "\"><h2>" + heading + "</h2>\n<p class=\"note\">";
  if (values.Total() == 0) {
    return out + "No hit carried " + (noun.front() == 'a' ? "an " : "a ") + noun + ".</p></section>\n";
  }
  out += Grouped(values.Total()) + " of " + HitsText(hits) + " carried one, ";
  if (values.Exact()) {
    out += Grouped(values.Distinct()) + " distinct.";
  } else {
    out += "more than " + Grouped(values.Distinct()) +
           " distinct: only that many are tracked at a time, so a count marked \u201cat most\u201d may be too "
           "high, and \u201cother\u201d too low, by up to the figure given.";
  }
  out += "</p>\n";
  std::vector<ListRow> rows;
  std::uint64_t shown = 0;
  const std::vector<TopValues::Entry> entries = values.Top(top);
  for (const TopValues::Entry& entry : entries) {
    shown += entry.hits;
    // The value comes from the log: DisplayForm makes control characters and invalid bytes
    // visible, and HtmlEscaped keeps markup in it from acting as markup.
    std::string label = HtmlEscaped(DisplayForm(entry.value));
    if (entry.cut) label += " \u2026";
    std::string title = label + ": ";
    std::string count = Grouped(entry.hits);
    // over is how far the count may be too high. The bar is still drawn for the upper figure,
    // which is why the text says so.
    if (entry.over != 0) {
      title += "at most " + HitsText(entry.hits) + " (up to " + Grouped(entry.over) + " too many)";
      count = "\u2264 " + count;
    } else {
      title += HitsText(entry.hits);
    }
    rows.push_back(ListRow{label, std::move(title), std::move(count), entry.hits, false});
  }
  // Counts that are too high may add up to more than the total. The min then leaves 0 where an
  // unsigned subtraction would wrap: 104 shown out of 100 gives a rest of 0.
  const std::uint64_t rest = values.Total() - std::min(shown, values.Total());
  if (rest != 0) {
    std::string label = "other";
    // How many values remain can be told only while the tracking is exact. entries may hold fewer
    // than top, so its own size is subtracted.
    if (values.Exact()) label += " (" + Plural(values.Distinct() - entries.size(), noun) + ")";
    rows.push_back(ListRow{label, label + ": " + HitsText(rest), Grouped(rest), rest, true});
  }
  return out + ListTable(noun, rows) + "</section>\n";
}

std::string Totals(const PeriodCounts& counts) {
  std::size_t counters = 0;
  for (const std::uint64_t hits : counts.PerCounter()) counters += hits != 0 ? 1 : 0;
  const auto distinct = [](const TopValues& values) {
    return values.Exact() ? Grouped(values.Distinct()) : "more than " + Grouped(values.Distinct());
  };
  const auto moment = [&](std::optional<std::uint64_t> at) {
    // A period without hits has no first or last moment, and a dash stands in its place.
    return at ? MomentText(counts, *at) : std::string("\u2014");
  };
  const std::pair<const char*, std::string> items[] = {
      {"Hits", Grouped(counts.Hits())},
      {"Counters hit", Grouped(counters)},
      {"Distinct referers", distinct(counts.Referers())},
      {"Distinct agents", distinct(counts.Agents())},
      {"First hit", moment(counts.FirstHit())},
      {"Last hit", moment(counts.LastHit())},
  };
  std::string out = "<dl class=\"totals\">\n";
  for (const auto& [name, value] : items) {
    out += "<div><dt>" + std::string(name) + "</dt><dd>" + value + "</dd></div>\n";
  }
  return out + "</dl>\n";
}

std::string Notes(const PeriodCounts& counts, const ReportSources& sources) {
  std::vector<std::string> notes;
  // OnProblem adds one per call, so a run of stray empty lines counts as a single damaged record
  // here.
  if (counts.Malformed() != 0) {
    notes.push_back(Grouped(counts.Malformed()) + (counts.Malformed() == 1 ? " damaged record" : " damaged records") +
                    " skipped in the logs read (tolvexapctl log check lists " +
                    (counts.Malformed() == 1 ? "it" : "them") + ").");
  }
  for (const std::string& where : sources.incomplete) {
    notes.push_back("An incomplete last record in " + HtmlEscaped(DisplayForm(where)) + " is left for the next run.");
  }
  if (counts.OutsideRange() != 0) {
    notes.push_back(HitsText(counts.OutsideRange()) +
                    " asked for a counter outside 0..255: counted on counter 0, as the hosts count them.");
  }
  if (!sources.missing.empty()) {
    std::string months;
    for (const std::string& month : sources.missing) months += (months.empty() ? "" : ", ") + month;
    notes.push_back("No log for " + months + ": no hits counted there.");
  }
  // With nothing to note, the list is left out rather than written empty.
  if (notes.empty()) return {};
  std::string out = "<ul class=\"notes\">\n";
  for (const std::string& note : notes) out += "<li>" + note + "</li>\n";
  return out + "</ul>\n";
}

std::string PeriodName(const PeriodCounts& counts) {
  const CivilDate from = counts.From();
  const CivilDate to = counts.To();
  // A whole calendar month is named by the month alone: 2024-02-01 to 2024-02-29 reads 2024-02,
  // while ending on the 28th gives both dates.
  if (from.day == 1 && to.year == from.year && to.month == from.month && to.day == DaysInMonth(to.year, to.month)) {
    return DateText(from).substr(0, 7);
  }
  return DateText(from) + " to " + DateText(to);
}

std::string CountersName(const PeriodCounts& counts) {
  if (counts.AllCounters()) return "all counters";
  std::string names;
  std::size_t chosen = 0;
  for (std::size_t counter = 0; counter < kSlotCount; ++counter) {
    if (!counts.Counters().test(counter)) continue;
    // chosen decides whether a comma is due and ends as the number of counters, which picks the
    // singular or plural below.
    names += (chosen++ == 0 ? "" : ", ") + std::to_string(counter);
  }
  return (chosen == 1 ? "counter " : "counters ") + names;
}

}  // namespace

std::string RenderReport(const PeriodCounts& counts, const ReportSources& sources, std::size_t top) {
  const std::string period = PeriodName(counts);
  std::string logs;
  // Log names are made printable and escaped like the values from the log, as they go straight
  // into the page.
  for (const std::string& log : sources.logs) logs += (logs.empty() ? "" : ", ") + HtmlEscaped(DisplayForm(log));
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>Hits, " +
      period + "</title>\n<style>\n" + std::string(kStyle) + "\n</style>\n</head>\n<body>\n";
  out += "<header><h1>Hits, " + period + "</h1>\n<p class=\"sub\">" + CountersName(counts) + "; from " +
         (logs.empty() ? std::string("no log") : logs) + "</p></header>\n<main>\n";
  // Both come before the test for an empty period, so damaged records and missing logs are told
  // even when there is nothing to chart.
  out += Totals(counts) + Notes(counts, sources);
  if (counts.Hits() == 0) {
    return out + "<p class=\"empty\">No hits in this period.</p>\n</main>\n</body>\n</html>\n";
  }
  out += DayChart(counts);
  out += "<div class=\"row time\">\n" + HourChart(counts) + WeekdayChart(counts) + "</div>\n";
  out += "<div class=\"row\">\n" + CounterList(counts, top) +
         ValueList("referers", "Top referers", "referer", counts.Referers(), counts.Hits(), top) + "</div>\n";
  out += ValueList("agents", "Top agents", "agent", counts.Agents(), counts.Hits(), top);
  return out + "</main>\n</body>\n</html>\n";
}

}  // namespace tolvexap::ctl
