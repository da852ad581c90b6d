// The month's access log read back as it streams by: bytes are fed in blocks
// of any size, each record is handed on once its closing empty line arrives,
// and nothing grows with the log (a line is kept only up to a fixed size).
//
// The record's layout is counter/logformat.h's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "counter/logformat.h"

namespace tolvexap::ctl {

// The record's fields, under the names the tool's code has always used.
using tolvexap::kLogFieldCount;

// A field value longer than this is kept, and counted, by its first bytes.
inline constexpr std::size_t kKeptValueBytes = 1024;

// One well-formed record. The views last until the parser is fed again.
struct LogRecord {
  std::uint64_t offset = 0;  // of its time line in the file
  int day = 0;               // of the file's month
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int32_t number = 0;  // as requested; the hosts count 0..255, any other on counter 0
  std::uint32_t count = 0;  // what the counter read afterwards
  std::array<std::string_view, kLogFieldCount> fields{};  // empty when absent
  std::array<bool, kLogFieldCount> cut{};                 // longer than kKeptValueBytes
};

// A torn or malformed record, or stray empty lines.
struct LogProblem {
  std::uint64_t offset = 0;  // where it begins
  std::string what;          // one printable line
};

class LogVisitor {
 public:
  virtual ~LogVisitor() = default;
  virtual void OnRecord(const LogRecord& record) = 0;
  virtual void OnProblem(const LogProblem& problem) = 0;
};

class AccessLogParser {
 public:
  // year and month are the file's: a record stamped in another month is
  // malformed.
  AccessLogParser(int year, int month, LogVisitor& visitor);
  AccessLogParser(const AccessLogParser&) = delete;
  AccessLogParser& operator=(const AccessLogParser&) = delete;

  // The next bytes of the file, in order.
  void Feed(std::string_view bytes);
  // The end of what is there now. A record without its closing empty line
  // may still be being written: unless its complete lines are already wrong,
  // its offset is returned and it is neither a record nor a problem.
  std::optional<std::uint64_t> Finish();

  std::uint64_t Records() const { return records_; }
  std::uint64_t Problems() const { return problems_; }
  std::uint64_t BytesFed() const { return offset_; }

 private:
  void OnLine(std::string_view kept, std::uint64_t length, std::uint64_t offset);
  void StartRecord(std::string_view kept, std::uint64_t length, std::uint64_t offset);
  void OnFieldLine(std::string_view kept, std::uint64_t length, std::uint64_t offset);
  void CloseRecord();
  void Report(std::uint64_t offset, std::string what);
  void ReportStrayEmptyLines();

  const int year_;
  const int month_;
  LogVisitor& visitor_;

  std::uint64_t offset_ = 0;  // bytes fed so far
  std::uint64_t records_ = 0;
  std::uint64_t problems_ = 0;

  // The line being assembled across blocks: its first bytes, its length.
  std::string partial_;
  std::uint64_t partial_length_ = 0;
  std::uint64_t partial_offset_ = 0;

  // The record being read.
  bool in_record_ = false;
  std::size_t lines_ = 0;       // of the record so far
  std::size_t next_field_ = 0;  // fields come in a fixed order, each once
  std::string fault_;           // the first thing wrong with it; empty while well formed
  LogRecord record_;
  std::array<std::string, kLogFieldCount> values_;

  // Empty lines where a record should begin.
  std::uint64_t stray_empty_lines_ = 0;
  std::uint64_t stray_offset_ = 0;
};

// Bytes as they may be shown anywhere, a terminal or a JSON string: valid
// UTF-8 stays, a backslash is doubled, TAB, LF and CR read \t, \n and \r,
// every other control character and every byte that is not UTF-8 reads
// \xNN. Distinct byte strings stay distinct.
std::string DisplayForm(std::string_view bytes);

// Days in a month of the proleptic Gregorian calendar.
int DaysInMonth(int year, int month);

}  // namespace tolvexap::ctl
