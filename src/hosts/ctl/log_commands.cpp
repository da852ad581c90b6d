// "log summary", "log check" and "log export": a month's access log read
// once, as it streams, without the lock: the file a_YYYYMM.log, or the
// Redis store's stream of the month, its records in order. Records are
// appended whole under the lock, so everything up to the last closing empty
// line is final; a record still being written at the end is left for the
// next run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctl/ctl.h"
#include "ctl/logreader.h"
#include "ctl/logreport.h"
#include "ctl/logsummary.h"
#include "ctl/output.h"
#include "ctl/time_order.h"
#include "classlib/datetime.h"
#include "classlib/descriptor.h"
#include "classlib/text.h"
#include "counter/accesslog.h"
#include "counter/storeadmin.h"

namespace tolvexap::ctl {
namespace {

// Below this a log reads in a blink: no progress line.
constexpr std::uint64_t kProgressMinBytes = 1024 * 1024;
constexpr std::size_t kDefaultTop = 10;
constexpr std::size_t kMostTop = 1000;
// Raising kMostTop past kTrackedValues stops the build, so --top cannot ask for a longer list than
// there are values tracked.
static_assert(kMostTop <= kTrackedValues);

// The part of the summary to show. kAll is what an absent --by maps to, and Report::Shows treats
// it as matching each section.
enum class By { kAll, kDay, kCounter, kReferer, kAgent };

// Filled by the command line parser and read later, when the chosen run function is called. The
// two names stay text until Part and OutputFormat turn them into enum values.
struct SummaryOptions {
  std::string month;    // YYYYMM; empty: this month
  std::string by_name;  // empty: every part
  std::size_t top = kDefaultTop;
  std::string format_name = "text";

  By Part() const {
    // at() throws std::out_of_range for a name not in the map. The IsMember list on --by keeps
    // such names out, so a new part has to be added both here and there. The empty name is in the
    // map alone, since it stands for an option not given.
    static const std::map<std::string, By> kParts = {
        {"", By::kAll}, {"day", By::kDay}, {"counter", By::kCounter}, {"referer", By::kReferer}, {"agent", By::kAgent}};
    return kParts.at(by_name);
  }
  Format OutputFormat() const {
    // The names here have to match the IsMember list on --format, for the same reason as in Part.
    static const std::map<std::string, Format> kFormats = {
        {"text", Format::kText}, {"csv", Format::kCsv}, {"json", Format::kJson}};
    return kFormats.at(format_name);
  }
};

struct CheckOptions {
  std::string month;
};

struct ExportOptions {
  std::string month;
  std::string output;  // empty: standard output
  // Swaps O_EXCL for O_TRUNC when ExportOutput opens the file; without --output it has no effect.
  bool force = false;
};

// The period is given either by month or by from and to together. The option rules in
// AddLogCommands keep the two ways apart, and an empty from is what sends ReportPeriod to month.
struct ReportOptions {
  std::string month;
  std::string from;  // YYYY-MM-DD, with to
  std::string to;
  std::vector<std::size_t> counters;  // none: all
  std::size_t top = kDefaultTop;
  std::string output;
  bool force = false;
};

// One month in two forms: the numbers serve date arithmetic and the parser, and yyyymm is the text
// the store is asked with. They must name the same month.
struct LogMonth {
  int year = 0;
  int month = 0;
  std::string yyyymm;
};

// A month as six digits, or nullopt: "202603" gives year 2026 and month 3, while "202613",
// "000012" and "2026-3" are refused. Length and digits are checked first, so std::stoi below can
// neither throw nor overflow.
std::optional<LogMonth> ParseMonth(std::string_view text) {
  if (text.size() != 6 || !IsDigits(text)) {
    return std::nullopt;
  }
  const int year = std::stoi(std::string(text.substr(0, 4)));
  const int month = std::stoi(std::string(text.substr(4, 2)));
  if (year < 1 || month < 1 || month > 12) return std::nullopt;
  return LogMonth{year, month, std::string(text)};
}

// The month named, else the current local month, as the hosts name files.
LogMonth ChosenMonth(const std::string& text) {
  if (!text.empty()) return *ParseMonth(text);  // the option's check let it through
  // The clock is read once, so the numbers and the text agree even if the month turns while this
  // runs.
  const TDateTime now = Now();
  return LogMonth{now.year, now.month, AccessLogMonth(now)};
}

// "2026-03"
std::string MonthText(const LogMonth& month) {
  std::string text = std::to_string(month.year) + "-";
  AppendZeroPadded(text, static_cast<std::uint64_t>(month.month), 2);
  return text;
}

// "2026-03-07"
std::string Date(const LogMonth& month, int day) {
  std::string text = MonthText(month) + "-";
  AppendZeroPadded(text, static_cast<std::uint64_t>(day), 2);
  return text;
}

// One line on standard error while a large log is read, only on a terminal.
// A stream's size is not known (total 0): its line shows the records read,
// from the first interval on.
class Progress {
 public:
  // Whether to draw at all is settled here, once: the total must be unknown or at least 1 MiB, and
  // standard error must be a terminal.
  Progress(std::string name, std::uint64_t total)
      : name_(std::move(name)),
        total_(total),
        line_((total == 0 || total >= kProgressMinBytes) && ::isatty(STDERR_FILENO) == 1) {}

  // Called after each chunk with running totals, not with the size of the chunk. The text is built
  // only when the line is due, which keeps the cost per chunk small.
  void Update(std::uint64_t done, std::uint64_t records) {
    if (!line_.Due(total_ == 0)) return;
    // The name as printf's %s showed it: up to a NUL.
    std::string text = "tolvexapctl: reading " + std::string(name_.c_str()) + ": ";
    if (total_ != 0) {
      // Whole percent, rounded down: 3 MiB of 4 MiB gives 75. The cap holds the figure at 100
      // should more bytes be fed than total_ announced.
      const std::string percent = std::to_string(std::min<std::uint64_t>(100, done * 100 / total_));
      // Pads the number to three columns so that the line does not shift as it grows: "7" gets two
      // spaces, "100" none. The inner min keeps the unsigned subtraction from wrapping.
      text.append(3 - std::min<std::size_t>(3, percent.size()), ' ');
      text += percent + "%, ";
    }
    line_.Draw(text + std::to_string(records) + " records");
  }
  void Clear() { line_.Clear(); }

 private:
  const std::string name_;
  const std::uint64_t total_;
  TProgressLine line_;
};

// A month's log in whichever store holds it.
struct MonthLog {
  // A caller makes this empty and OpenMonth fills it. The log is read through reading, so this has
  // to live until the read is over.
  LogMonth month;
  std::string name;  // a_YYYYMM.log, or the stream's key
  std::unique_ptr<TLogReading> reading;
};

// Opens the month's log; a month that has none is a failure (66). One
// this user may not read says who may, and how to run this as that user.
void OpenMonth(const Context& context, const LogMonth& month, std::string_view command, MonthLog& log) {
  log.month = month;
  log.name = context.store->LogName(month.yyyymm);
  try {
    log.reading = context.store->OpenLog(month.yyyymm);
  } catch (const EStoreAdmin& error) {
    // Other failures go on unchanged. RunReport depends on that: it recognises a month without a
    // log by the fault kMissing.
    if (error.GetFault() != EStoreAdmin::Fault::kNoAccess || error.Owner().empty()) throw;
    // The fault is carried over, so the added advice changes the message and not the kind of
    // failure. For "check" and March 2026 the advice ends in "log check --month 202603".
    throw EStoreAdmin(error.GetFault(), std::string(error.what()) + ": runuser -u " + error.Owner() +
                                            " -- tolvexapctl --data-dir " + context.data_dir + " log " +
                                            std::string(command) + " --month " + month.yyyymm);
  }
}

// Reads the whole log through parser; the offset of an incomplete last record.
std::optional<std::uint64_t> ReadLog(MonthLog& log, AccessLogParser& parser, Progress& progress) {
  // The parser takes the bytes in chunks as the store delivers them, and hands what it finds to
  // the visitor it was built with. Progress is updated after Feed, so its figures include the
  // chunk just read.
  try {
    log.reading->Read([&](std::string_view bytes) {
      parser.Feed(bytes);
      progress.Update(parser.BytesFed(), parser.Records());
    });
  } catch (...) {
    // The progress line is wiped before the failure travels on, so that the error message does not
    // land on the same terminal line.
    progress.Clear();
    throw;
  }
  // Finish comes after the last chunk, because only then is it known that a record still open has
  // no more bytes coming.
  const std::optional<std::uint64_t> incomplete = parser.Finish();
  progress.Clear();
  return incomplete;
}

// What a report shows, whatever its format.
struct Report {
  // A reference: the summary must outlive the report. RunSummary holds it until the output is
  // written.
  const MonthSummary& summary;
  LogMonth month;
  std::string name;
  std::optional<std::uint64_t> incomplete;
  By by;
  std::size_t top;
  bool sparkline = false;  // a line of blocks for the days, on a terminal that shows them

  // With --by day, Shows(kDay) is true and the other sections are false; with no --by each section
  // is shown.
  bool Shows(By section) const { return by == By::kAll || by == section; }
};

// Words and values of one "most frequent" table. plural is the text heading and the JSON key,
// single is the text column head and the CSV section name, so changing either changes the output
// formats. values refers into the report's summary.
struct TopSection {
  const char* plural;  // "referers"
  const char* single;  // "referer"
  const TopValues& values;
};

// The one place that decides which top lists appear and in what order, so the text, CSV and JSON
// reports agree.
std::vector<TopSection> TopSections(const Report& report) {
  std::vector<TopSection> sections;
  if (report.Shows(By::kReferer)) sections.push_back({"referers", "referer", report.summary.Referers()});
  if (report.Shows(By::kAgent)) sections.push_back({"agents", "agent", report.summary.Agents()});
  return sections;
}

// Calls visit(day, counter, hits) for each non-zero count, by day then counter.
template <typename Visit>
void ForEachDayCount(const Report& report, Visit visit) {
  // Days run from 1 to the real length of the month, 28 or 29 for February, and counters from 0.
  // Days and counters without hits are passed over, so a quiet month gives a short table.
  const int days = DaysInMonth(report.month.year, report.month.month);
  for (int day = 1; day <= days; ++day) {
    for (std::size_t counter = 0; counter < kSlotCount; ++counter) {
      const std::uint64_t hits = report.summary.Hits(day, counter);
      if (hits != 0) visit(day, counter, hits);
    }
  }
}

// Calls visit(counter, hits) for each counter with hits.
template <typename Visit>
void ForEachCounterCount(const Report& report, Visit visit) {
  const int days = DaysInMonth(report.month.year, report.month.month);
  for (std::size_t counter = 0; counter < kSlotCount; ++counter) {
    std::uint64_t hits = 0;
    // The monthly total is summed from the same daily counts that ForEachDayCount visits, so the
    // two tables cannot disagree.
    for (int day = 1; day <= days; ++day) hits += report.summary.Hits(day, counter);
    if (hits != 0) visit(counter, hits);
  }
}

// Table cells padded to their column.
std::string Right(const std::string& text, std::size_t width) {
  // The size is compared first because width - text.size() is unsigned and would wrap for a longer
  // text. Such a text is kept whole and pushes its row wider: "42" at width 7 gets five spaces, an
  // eight-digit number none.
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}
std::string Left(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}
std::string DayRow(const std::string& date, const std::string& counter, const std::string& hits) {
  // 10 is the length of a date such as 2026-03-07. The heading goes through this function too,
  // which keeps it over its columns; changing a width here moves both.
  return Left(date, 10) + "  " + Right(counter, 7) + "  " + Right(hits, 12) + "\n";
}
std::string CounterRow(const std::string& counter, const std::string& hits) {
  return Right(counter, 7) + "  " + Right(hits, 12) + "\n";
}
// The value goes last: it may be of any width.
std::string ValueRow(bool exact, const std::string& hits, const std::string& over, const std::string& value) {
  // The over column is dropped when the counts are exact. Heading and rows must be given the same
  // exact, or they no longer line up.
  return Right(hits, 12) + "  " + (exact ? "" : Right(over, 12) + "  ") + value + "\n";
}

// Builds the whole text before anything is printed: first the record count, then a note for each
// irregularity that occurred, then the sections asked for. A log with nothing irregular gets no
// notes.
std::string TextReport(const Report& report) {
  const MonthSummary& summary = report.summary;
  std::string out = report.name + ": " + Plural(summary.Records(), "record") + "\n";
  if (summary.Malformed() != 0) {
    out += Plural(summary.Malformed(), "malformed record") + " skipped (tolvexapctl log check lists " +
           (summary.Malformed() == 1 ? "it" : "them") + ")\n";
  }
  if (report.incomplete) {
    out += "incomplete last record at offset " + std::to_string(*report.incomplete) + ", left for the next run\n";
  }
  if (summary.OutsideRange() != 0) {
    out += Plural(summary.OutsideRange(), "record") +
           " asked for a counter outside 0..255: counted on counter 0, as the hosts count them\n";
  }
  if (report.sparkline) {
    // One element for each day of the month, starting at zero, so days without hits keep their
    // place in the line. Index 0 is day 1, hence the + 1 when the hits are looked up.
    std::vector<std::uint64_t> days(static_cast<std::size_t>(DaysInMonth(report.month.year, report.month.month)));
    for (std::size_t day = 0; day < days.size(); ++day) {
      for (std::size_t counter = 0; counter < kSlotCount; ++counter) {
        days[day] += summary.Hits(static_cast<int>(day) + 1, counter);
      }
    }
    out += "hits per day: " + Sparkline(days) + "\n";
  }
  if (report.Shows(By::kDay)) {
    out += "\nHits per counter per day\n" + DayRow("date", "counter", "hits");
    ForEachDayCount(report, [&](int day, std::size_t counter, std::uint64_t hits) {
      out += DayRow(Date(report.month, day), std::to_string(counter), std::to_string(hits));
    });
  }
  if (report.Shows(By::kCounter)) {
    out += "\nHits per counter\n" + CounterRow("counter", "hits");
    ForEachCounterCount(report, [&](std::size_t counter, std::uint64_t hits) {
      out += CounterRow(std::to_string(counter), std::to_string(hits));
    });
  }
  for (const TopSection& section : TopSections(report)) {
    const TopValues& values = section.values;
    out += "\nTop " + std::to_string(report.top) + " " + section.plural + ": ";
    // Without a single value there is nothing to head, so the section ends with this sentence and
    // no column heading follows.
    if (values.Total() == 0) {
      out += "no record carries one\n";
      continue;
    }
    out += Plural(values.Total(), "record") + (values.Total() == 1 ? " carries" : " carry") + " one, ";
    // When the counts are exact, Distinct is the true number of different values. Otherwise it is
    // a lower bound, which is why the wording changes to "more than" and the over column appears.
    if (values.Exact()) {
      out += std::to_string(values.Distinct()) + " distinct\n";
    } else {
      out += "more than " + std::to_string(values.Distinct()) +
             " distinct, so a count may be too high, by at most its 'over'\n";
    }
    out += ValueRow(values.Exact(), "hits", "over", section.single);
    for (const TopValues::Entry& entry : values.Top(report.top)) {
      out += ValueRow(values.Exact(), std::to_string(entry.hits), std::to_string(entry.over), DisplayForm(entry.value));
    }
  }
  return out;
}

// A CSV field: quoted when it holds a comma or a quote. The display form
// has no line ends left to quote.
std::string CsvField(std::string_view bytes) {
  // The display form is made first and then examined, so the quoting fits the text that is really
  // written. A value shown as a,"b" comes out as "a,""b""".
  const std::string shown = DisplayForm(bytes);
  if (shown.find_first_of(",\"") == std::string::npos) return shown;
  std::string out = "\"";
  for (const char c : shown) {
    // A quote inside a quoted field is written twice, as CSV readers expect.
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// One table: section,date,counter,value,hits,over.
std::string CsvReport(const Report& report) {
  const MonthSummary& summary = report.summary;
  std::string out = "section,date,counter,value,hits,over\n";
  // The totals are left out when --by asks for one part. Every row of this table has six fields,
  // empty ones included, which explains the trailing commas: "total,,,records,120," has no date,
  // no counter and no over.
  if (report.by == By::kAll) {
    out += "total,,,records," + std::to_string(summary.Records()) + ",\n";
    out += "total,,,malformed," + std::to_string(summary.Malformed()) + ",\n";
    out += "total,,,outside_range," + std::to_string(summary.OutsideRange()) + ",\n";
  }
  if (report.Shows(By::kDay)) {
    ForEachDayCount(report, [&](int day, std::size_t counter, std::uint64_t hits) {
      // Counter 5 with 42 hits on 7 March 2026 gives "day,2026-03-07,5,,42,": value and over stay
      // empty.
      out += "day," + Date(report.month, day) + "," + std::to_string(counter) + ",," + std::to_string(hits) + ",\n";
    });
  }
  if (report.Shows(By::kCounter)) {
    ForEachCounterCount(report, [&](std::size_t counter, std::uint64_t hits) {
      out += "counter,," + std::to_string(counter) + ",," + std::to_string(hits) + ",\n";
    });
  }
  for (const TopSection& section : TopSections(report)) {
    for (const TopValues::Entry& entry : section.values.Top(report.top)) {
      // over is written even when the counts are exact, since a CSV column cannot come and go as
      // it does in the text table.
      out += std::string(section.single) + ",,," + CsvField(entry.value) + "," + std::to_string(entry.hits) + "," +
             std::to_string(entry.over) + "\n";
    }
  }
  return out;
}

// Values in their display form: valid UTF-8 whatever the log held, with
// nothing left for JSON to escape but quotes and backslashes.
std::string JsonReport(const Report& report) {
  const MonthSummary& summary = report.summary;
  // These totals are present whatever --by says, unlike in the CSV. incomplete_at is null when the
  // log ends on a whole record, which keeps that case apart from an incomplete record at offset 0.
  Json document = {
      {"file", DisplayForm(report.name)},
      {"month", MonthText(report.month)},
      {"records", summary.Records()},
      {"malformed", summary.Malformed()},
      {"incomplete_at", report.incomplete ? Json(*report.incomplete) : Json(nullptr)},
      {"outside_range", summary.OutsideRange()},
  };
  if (report.Shows(By::kDay)) {
    Json rows = Json::array();
    ForEachDayCount(report, [&](int day, std::size_t counter, std::uint64_t hits) {
      rows.push_back(Json{{"date", Date(report.month, day)}, {"counter", counter}, {"hits", hits}});
    });
    document["days"] = std::move(rows);
  }
  if (report.Shows(By::kCounter)) {
    Json rows = Json::array();
    ForEachCounterCount(report, [&](std::size_t counter, std::uint64_t hits) {
      rows.push_back(Json{{"counter", counter}, {"hits", hits}});
    });
    document["counters"] = std::move(rows);
  }
  for (const TopSection& section : TopSections(report)) {
    const TopValues& values = section.values;
    Json rows = Json::array();
    for (const TopValues::Entry& entry : values.Top(report.top)) {
      // cut is given in JSON alone; the text and CSV tables have no column for it.
      rows.push_back(
          Json{{"value", DisplayForm(entry.value)}, {"hits", entry.hits}, {"over", entry.over}, {"cut", entry.cut}});
    }
    // distinct is null when the values could not all be told apart, because the number at hand is
    // then only a lower bound; a reader should look at exact first.
    document[section.plural] = Json{{"carried_by", values.Total()},
                                    {"distinct", values.Exact() ? Json(values.Distinct()) : Json(nullptr)},
                                    {"exact", values.Exact()},
                                    {"top", std::move(rows)}};
  }
  return JsonText(document);
}

// Reads the log to its end before printing, so a read that fails leaves no partial report on
// standard output. Malformed records do not change the exit status here; log check is the command
// that reports them by status.
int RunSummary(const Context& context, const SummaryOptions& options) {
  const LogMonth month = ChosenMonth(options.month);
  MonthLog log;
  OpenMonth(context, month, "summary", log);
  // The parser fills this object and the report reads it, so it is made before both and must
  // outlive them.
  const auto summary = std::make_unique<MonthSummary>(month.year, month.month);
  AccessLogParser parser(month.year, month.month, *summary);
  Progress progress(log.name, log.reading->Size());
  const std::optional<std::uint64_t> incomplete = ReadLog(log, parser, progress);

  Report report{*summary, month, log.name, incomplete, options.Part(), options.top};
  // The line of blocks belongs to the day section and to text output; in CSV or JSON it would
  // break the format.
  report.sparkline =
      options.OutputFormat() == Format::kText && report.Shows(By::kDay) && ShowsUtf8Blocks(STDOUT_FILENO);
  switch (options.OutputFormat()) {
    case Format::kText:
      WriteOut(TextReport(report));
      break;
    case Format::kCsv:
      WriteOut(CsvReport(report));
      break;
    case Format::kJson:
      WriteOut(JsonReport(report));
      break;
  }
  return kExitOk;
}

// Prints each problem as it is found, one line each.
class ProblemPrinter : public LogVisitor {
 public:
  // Keeps references, so the name and the progress line must outlive the printer. RunCheck
  // declares them before it.
  ProblemPrinter(const std::string& name, Progress& progress) : name_(name), progress_(progress) {}
  // Well-formed records need no action here: RunCheck takes their number from the parser.
  void OnRecord(const LogRecord& /*record*/) override {}
  void OnProblem(const LogProblem& problem) override {
    // Problems go to standard output and progress to standard error, which may be the same
    // terminal. Clearing first gives the problem a line of its own, and a later Update draws the
    // progress again.
    progress_.Clear();
    // Flushed once, with the summing up.
    WriteOut(name_ + " offset " + std::to_string(problem.offset) + ": " + problem.what + "\n", false);
  }

 private:
  const std::string& name_;
  Progress& progress_;
};

// Problems are printed by ProblemPrinter during ReadLog, so the lines below come after them and
// sum up. If the read fails, the problems found so far have been handed to WriteOut but no summary
// follows.
int RunCheck(const Context& context, const CheckOptions& options) {
  const LogMonth month = ChosenMonth(options.month);
  MonthLog log;
  OpenMonth(context, month, "check", log);
  Progress progress(log.name, log.reading->Size());
  ProblemPrinter printer(log.name, progress);
  AccessLogParser parser(month.year, month.month, printer);
  const std::optional<std::uint64_t> incomplete = ReadLog(log, parser, progress);

  std::string out;
  if (incomplete) {
    out += log.name + ": incomplete last record at offset " + std::to_string(*incomplete) + ", left for the next run\n";
  }
  out += log.name + ": " + Plural(parser.Records(), "well-formed record") + ", " +
         Plural(parser.Problems(), "problem") + "\n";
  WriteOut(out);
  // The status depends on the parser's problem count alone, so an incomplete last record by
  // itself, which is still being written, gives success.
  return parser.Problems() == 0 ? kExitOk : kExitFindings;
}

// Where an export goes: standard output (through WriteOut), or a file made
// for it (replacing one only with --force). A file this run made is removed again when the
// export does not finish.
class ExportOutput {
 public:
  ExportOutput(const std::string& path, bool force) : path_(path) {
    // An empty path leaves owned_ empty, and that is how Write and Finish know that the output is
    // standard output.
    if (path_.empty()) return;
    // O_CREAT with O_EXCL makes the existence test and the creation one step, so a file that
    // appears in between is refused and not overwritten. The mode 0600 below applies to a file
    // created here; one replaced with --force keeps its own mode.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | (force ? O_TRUNC : O_EXCL);
    struct stat info {};
    // Asked before open, since afterwards the file exists either way. lstat also counts a symbolic
    // link whose target is missing as existing, so such a link is not removed later as if this run
    // had made it.
    const bool existed = ::lstat(path_.c_str(), &info) == 0;
    owned_.Reset(::open(path_.c_str(), flags, 0600));
    if (!owned_) {
      // errno is saved at once, before building the messages can change it.
      const int error = errno;
      if (error == EEXIST) {
        throw Failure{kExitCantCreate, path_ + " exists; give --force to replace it; nothing written"};
      }
      throw Failure{kExitCantCreate, "cannot create " + path_ + ": " + std::strerror(error)};
    }
    fd_ = owned_.Get();
    // Set only after a successful open, and false for a file that was there before, so the
    // destructor does not delete a file that --force replaced.
    made_ = !existed;
  }
  // This is the clean-up for a Failure or a store error thrown while the output is in scope:
  // unless Finish reached its end, a file made by this run is removed. Errors of unlink are
  // ignored, as a destructor has nobody to tell.
  ~ExportOutput() {
    if (made_ && !done_) ::unlink(path_.c_str());
  }
  // A copy would run the destructor too and could remove the file while the other still writes it.
  ExportOutput(const ExportOutput&) = delete;
  ExportOutput& operator=(const ExportOutput&) = delete;

  void Write(std::string_view bytes) {
    if (!owned_) {
      // Not flushed for each piece; Finish does that once for standard output.
      WriteOut(bytes, false);
      return;
    }
    if (const IoResult written = WriteFully(fd_, bytes.data(), bytes.size()); written.error != 0) {
      // This message has always said EIO for a write that takes nothing.
      throw Failure{kExitIoError, "cannot write " + path_ + ": " + std::strerror(written.took_none ? EIO : written.error)};
    }
  }
  // Before the run reports success: what was written is on the disk, or
  // handed on.
  void Finish() {
    if (owned_) {
      // EINVAL is how fsync answers for a file that cannot be synced, such as a FIFO named with
      // --force; there the writes themselves are all that can be checked.
      if (::fsync(fd_) != 0 && errno != EINVAL) {
        throw Failure{kExitIoError, "cannot write " + path_ + ": " + std::strerror(errno)};
      }
      owned_.Reset();
      fd_ = -1;
    } else {
      // Writes no bytes; the call is there to flush what the earlier Write calls left buffered, so
      // that a failure shows before success is reported.
      WriteOut({});
    }
    // Set last: if fsync or the flush throws, the output still counts as unfinished.
    done_ = true;
  }

 private:
  std::string path_;
  UniqueFd owned_;
  int fd_ = -1;
  bool made_ = false;
  bool done_ = false;
};

// The month's log in the order of its records' times: the bytes of the file,
// or the stream's records, which is the file the file store would have
// written; records a replayed spool appended late go where their time puts
// them, and a log in time order comes out byte for byte.
int RunExport(const Context& context, const ExportOptions& options) {
  const LogMonth month = ChosenMonth(options.month);
  MonthLog log;
  OpenMonth(context, month, "export", log);
  // Opened after the log, so a month that has none, or one that may not be read, fails before an
  // output file is created or emptied.
  ExportOutput out(options.output, options.force);
  TTimeOrder order;
  // Output starts in order.Finish, after the whole log has been read, because a record at the very
  // end may belong near the beginning.
  log.reading->Read([&order](std::string_view bytes) { order.Add(bytes); });
  order.Finish([&out](std::string_view bytes) { out.Write(bytes); });
  out.Finish();
  return kExitOk;
}

// The period a report covers: --from..--to, or the whole of --month.
std::pair<CivilDate, CivilDate> ReportPeriod(const ReportOptions& options) {
  // from and to are given together or not at all, so testing one is enough. A month becomes its
  // first and last day: 202602 gives 2026-02-01 to 2026-02-28.
  if (options.from.empty()) {
    const LogMonth month = ChosenMonth(options.month);
    const int last = DaysInMonth(month.year, month.month);
    return {CivilDate{month.year, month.month, 1}, CivilDate{month.year, month.month, last}};
  }
  // The options' checks let both through, and each needs the other.
  const CivilDate from = *ParseDate(options.from);
  const CivilDate to = *ParseDate(options.to);
  // Equal dates pass and make a period of one day.
  if (DayNumber(to) < DayNumber(from)) {
    throw Failure{kExitUsage, "--to " + options.to + " is before --from " + options.from + "; nothing written"};
  }
  // Both ends count, so a period has one day more than the difference: 1 March to 7 March differ
  // by 6 and cover 7 days. Hence >= here and the + 1 in the message.
  if (DayNumber(to) - DayNumber(from) >= kMostReportDays) {
    throw Failure{kExitUsage, "a report covers at most " + std::to_string(kMostReportDays) + " days, not " +
                                  std::to_string(DayNumber(to) - DayNumber(from) + 1) + "; nothing written"};
  }
  return {from, to};
}

// The period's months one after another, each log streamed into the same
// counts; a month without a log has no hits, unless no month has one.
int RunReport(const Context& context, const ReportOptions& options) {
  // The period is checked before the output is opened, which is what lets its messages say that
  // nothing was written.
  const auto [from, to] = ReportPeriod(options);
  ExportOutput out(options.output, options.force);
  // Logs are read by whole months even when the period begins or ends inside one, so the counts
  // are given the exact days and the counters wanted.
  const auto counts = std::make_unique<PeriodCounts>(from, to, options.counters);
  ReportSources sources;
  std::optional<std::string> first_missing;
  // Goes by year and month together and steps inside the body: November 2026 to February 2027
  // visits 202611, 202612, 202701 and 202702.
  for (int year = from.year, number = from.month; year < to.year || (year == to.year && number <= to.month);) {
    std::string yyyymm;
    AppendZeroPadded(yyyymm, static_cast<std::uint64_t>(year), 4);
    AppendZeroPadded(yyyymm, static_cast<std::uint64_t>(number), 2);
    const LogMonth month{year, number, yyyymm};
    // The step is taken as soon as month holds its copy. The continue for a missing log would
    // otherwise skip it and the loop would try the same month for ever.
    if (++number > 12) {
      number = 1;
      ++year;
    }
    // Declared inside the loop, so each month's reading is released before the next log is opened.
    MonthLog log;
    try {
      OpenMonth(context, month, "report", log);
    } catch (const EStoreAdmin& error) {
      // A missing log is the one failure the report gets over, and it lists that month among its
      // sources. Any other, such as no access, ends the run, since the figures would silently lack
      // a month.
      if (error.GetFault() != EStoreAdmin::Fault::kMissing) throw;
      if (!first_missing) first_missing = error.what();
      sources.missing.push_back(MonthText(month));
      continue;
    }
    // Must come before the parser feeds any record, so that the counts know which month the days
    // belong to. The parser is new for each month, while counts carries on through the period.
    counts->BeginMonth(month.year, month.month);
    AccessLogParser parser(month.year, month.month, *counts);
    Progress progress(log.name, log.reading->Size());
    if (const std::optional<std::uint64_t> incomplete = ReadLog(log, parser, progress)) {
      sources.incomplete.push_back(log.name + " at offset " + std::to_string(*incomplete));
    }
    sources.logs.push_back(log.name);
  }
  // The period has at least one month, so no logs means that at least one was missing and
  // first_missing is set. The run then fails with the store's own message for the earliest month.
  if (sources.logs.empty()) throw EStoreAdmin(EStoreAdmin::Fault::kMissing, *first_missing);
  out.Write(RenderReport(*counts, sources, options.top));
  out.Finish();
  return kExitOk;
}

// A CLI11 validator accepts by returning an empty string and refuses by returning the message. It
// uses the same ParseMonth as ChosenMonth, which is why that may dereference the result unchecked.
// An explicitly empty --month is refused, so an empty month later means the option was not given.
CLI::Validator MonthValidator() {
  return CLI::Validator(
      [](std::string& text) {
        return ParseMonth(text) ? std::string() : "expected a month as YYYYMM (as in 202612), not '" + text + "'";
      },
      "YYYYMM");
}

// Uses the same ParseDate as ReportPeriod, which relies on this check when it dereferences both
// dates.
CLI::Validator DateValidator() {
  return CLI::Validator(
      [](std::string& text) {
        return ParseDate(text) ? std::string() : "expected a day as YYYY-MM-DD (as in 2026-12-03), not '" + text + "'";
      },
      "YYYY-MM-DD");
}

constexpr const char* kMonthHelp =
    "The month's log (a_YYYYMM.log, or the Redis store's stream of the month); default: the current local month";

}  // namespace

// Nothing is read or written here: parsing fills the options, and the callback of the chosen
// subcommand stores in run what is to be done. The caller calls run later, so context must live
// until then and may still be filled after this returns.
void AddLogCommands(CLI::App& app, Context& context, std::function<int()>& run) {
  CLI::App* log = app.add_subcommand(
      "log",
      "Summarise, check, export or draw a report of a month's access log. Needs no lock: a record still being "
      "written is left for the next run.");
  // Exactly one subcommand has to follow, so a bare "log" is a usage error and run is not left
  // unset.
  log->require_subcommand(1);

  // Shared ownership, because the options must outlive this function: the parser writes into them
  // later, and the lambdas hold copies of the pointer.
  auto summary_options = std::make_shared<SummaryOptions>();
  CLI::App* summary = log->add_subcommand(
      "summary",
      "Hits per counter per day, and the most frequent referers and agents, of a month's log. Malformed "
      "records are skipped and counted. Values are shown with \\\\ for a backslash and \\xNN for a "
      "control byte or a byte that is not UTF-8; values over 1024 bytes are counted by their first 1024.");
  summary->add_option("--month", summary_options->month, kMonthHelp)->check(MonthValidator());
  summary
      ->add_option("--by", summary_options->by_name,
                   "Only this part: day (hits per counter per day), counter (hits per counter for the month), "
                   "referer or agent (the most frequent); default: all of them")
      ->check(CLI::IsMember(std::vector<std::string>{"day", "counter", "referer", "agent"}));
  // Both ends are allowed, 1 to 1000. Zero is refused, so a list asked for has room for at least
  // one entry.
  summary->add_option("--top", summary_options->top, "How many referers and agents to list")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1}, kMostTop));
  summary->add_option("--format", summary_options->format_name, "Output: a text table, CSV or JSON")
      ->capture_default_str()
      ->check(CLI::IsMember(std::vector<std::string>{"text", "csv", "json"}));
  summary->callback([&context, &run, summary_options] {
    // The inner lambda takes its own copy of the pointer, so run stays valid by itself; context is
    // still the caller's object and not a copy.
    run = [&context, summary_options] { return RunSummary(context, *summary_options); };
  });

  auto check_options = std::make_shared<CheckOptions>();
  CLI::App* check = log->add_subcommand(
      "check",
      "List the torn and malformed records of a month's log with their byte offsets, one line each. Exit "
      "status 1 if there is any, 0 if none; an incomplete last record is noted, not counted.");
  check->add_option("--month", check_options->month, kMonthHelp)->check(MonthValidator());
  check->callback([&context, &run, check_options] {
    run = [&context, check_options] { return RunCheck(context, *check_options); };
  });

  auto export_options = std::make_shared<ExportOptions>();
  CLI::App* export_command = log->add_subcommand(
      "export",
      "Write a month's log as the file store keeps it (a_YYYYMM.log), its records in time order: a spool "
      "replayed after an outage appends older records after newer ones, and they are put back where their time "
      "belongs (records of one second keep their order). A log already in time order is written byte for byte.");
  export_command->add_option("--month", export_options->month, kMonthHelp)->check(MonthValidator());
  export_command
      ->add_option("--output,-o", export_options->output,
                   "The file to write (made with mode 0600); default: standard output. An existing file is "
                   "refused (exit status 73) unless --force")
      ->type_name("FILE");
  export_command->add_flag("--force", export_options->force, "Replace an existing --output file");
  export_command->callback([&context, &run, export_options] {
    run = [&context, export_options] { return RunExport(context, *export_options); };
  });

  auto report_options = std::make_shared<ReportOptions>();
  CLI::App* report = log->add_subcommand(
      "report",
      "Write the hits of a month, or of the days --from..--to (a year at most), as one self-contained HTML page "
      "of charts: hits per day, by hour and by day of the week, the top counters, referers and agents. Its "
      "figures are log summary's; malformed records are skipped and counted.");
  CLI::Option* report_month = report->add_option("--month", report_options->month, kMonthHelp)->check(MonthValidator());
  CLI::Option* report_from =
      report->add_option("--from", report_options->from, "The first day of the period")->check(DateValidator());
  CLI::Option* report_to =
      report->add_option("--to", report_options->to, "The last day of the period")->check(DateValidator());
  // Each date needs the other and neither goes with --month. ReportPeriod counts on this: it looks
  // at from alone to choose between the two ways of giving a period.
  report_from->needs(report_to)->excludes(report_month);
  report_to->needs(report_from)->excludes(report_month);
  // The upper end is inclusive, hence kSlotCount - 1, which is 255. Without the option the vector
  // stays empty, which stands for all counters.
  report->add_option("--counter", report_options->counters, "Only the hits of these counters (0..255); default: all")
      ->type_name("N")
      ->check(CLI::Range(std::size_t{0}, kSlotCount - 1));
  report->add_option("--top", report_options->top, "How many counters, referers and agents to draw")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1}, kMostTop));
  report
      ->add_option("--output,-o", report_options->output,
                   "The file to write (made with mode 0600); default: standard output. An existing file is "
                   "refused (exit status 73) unless --force")
      ->type_name("FILE");
  report->add_flag("--force", report_options->force, "Replace an existing --output file");
  report->callback([&context, &run, report_options] {
    run = [&context, report_options] { return RunReport(context, *report_options); };
  });
}

}  // namespace tolvexap::ctl
