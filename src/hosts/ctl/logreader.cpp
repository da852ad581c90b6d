/*
 * Turns blocks of log bytes into checked records. Feed cuts the bytes into lines and passes them
 * to OnLine, which goes by in_record_ to decide whether a line starts a record, adds to it or,
 * being empty, closes it. The first fault found in a record is held in fault_ while its remaining
 * lines are read, so CloseRecord hands the visitor either the record or one problem. Finish
 * belongs after the last Feed: it reports what is still pending and tells where an unfinished
 * record begins. DisplayForm makes the log's bytes printable for the messages.
 */
#include "ctl/logreader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "classlib/text.h"

namespace tolvexap::ctl {
namespace {

// The longest label, then the value's kept bytes.
constexpr std::size_t kKeptLineBytes = 16 + kKeptValueBytes;
// Of a line quoted in a problem.
constexpr std::size_t kQuotedBytes = 48;

void AppendHexEscape(std::string& out, unsigned char byte) {
  out += "\\x";
  AppendHexByte(out, byte);
}

bool InRange(unsigned char byte, unsigned char low, unsigned char high) { return byte >= low && byte <= high; }

// Length of the well-formed UTF-8 sequence that starts at s[at], or 0.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[at + i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  if (InRange(lead, 0xC2, 0xDF)) {
    length = 2;
  } else if (InRange(lead, 0xE0, 0xEF)) {
    length = 3;
    if (lead == 0xE0) second_low = 0xA0;   // no overlong forms
    if (lead == 0xED) second_high = 0x9F;  // no surrogates
  } else if (InRange(lead, 0xF0, 0xF4)) {
    length = 4;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() - at < length || !InRange(byte(1), second_low, second_high)) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!InRange(byte(i), 0x80, 0xBF)) return 0;
  }
  return length;
}

std::string Quoted(std::string_view kept, std::uint64_t length) {
  // The cut may split a UTF-8 character; DisplayForm then shows its leftover bytes as hex escapes.
  // The dots go by length, the line's full size, because kept may already be shortened.
  std::string out = "\"" + DisplayForm(kept.substr(0, std::min(kQuotedBytes, kept.size()))) + "\"";
  if (length > kQuotedBytes) out += "...";
  return out;
}

// The value of n digits at s[from], or -1 when one is not a digit.
int Digits(std::string_view s, std::size_t from, std::size_t n) {
  int value = 0;
  for (std::size_t i = from; i < from + n; ++i) {
    if (!IsDigit(s[i])) return -1;
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

// Whether a line shorter than any time line could be the start of one.
bool FitsTimeLineShape(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // Beyond the fixed shape come the number and the count, so digits, a minus sign and the
    // separator are accepted in any order: this is a guess at a torn line, not a parse.
    if (i >= kTimeLineShape.size()) {
      if (!IsDigit(c) && c != '-' && c != kNumberCountSeparator) return false;
    } else if (kTimeLineShape[i] == 'd' ? !IsDigit(c) : c != kTimeLineShape[i]) {
      return false;
    }
  }
  return true;
}

// Reads the time line into record; what is wrong with it, empty if nothing.
std::string ParseTimeLine(std::string_view line, std::uint64_t length, int year, int month, LogRecord& record) {
  // Tested before the general shape check, so that a line broken off in writing is called torn and
  // not merely wrong. OnLine sends no empty line here, which line.back() below relies on.
  if (length < kShortestTimeLine && FitsTimeLineShape(line)) {
    return "torn record: its time line " + Quoted(line, length) + " is cut short";
  }
  if (line.back() == '\r' && length <= kLongestTimeLine + 1) {
    return "the time line ends in a carriage return";
  }
  // Built only when needed: this runs for every record.
  const auto not_time_line = [&] { return "line 1 is not a time line: " + Quoted(line, length); };
  if (length < kShortestTimeLine || length > kLongestTimeLine) return not_time_line();
  for (std::size_t i = 0; i < kTimeLineShape.size(); ++i) {
    if (kTimeLineShape[i] == 'd' ? !IsDigit(line[i]) : line[i] != kTimeLineShape[i]) return not_time_line();
  }
  // The count has a fixed width, so the separator is found by stepping back from the end, however
  // long the number before it is.
  const std::size_t slash = line.size() - kCountDigits - 1;
  const int count = Digits(line, slash + 1, kCountDigits);
  if (line[slash] != kNumberCountSeparator || count < 0) return not_time_line();

  // The number as the hosts write it: signed decimal, no padding.
  std::string_view number = line.substr(kTimeLineShape.size(), slash - kTimeLineShape.size());
  const bool negative = number.front() == '-';
  if (negative) number.remove_prefix(1);
  // A number has one accepted spelling: 7 and -7 pass, while 07, -0 and a lone minus sign do not.
  if (number.empty() || !std::all_of(number.begin(), number.end(), IsDigit) ||
      (number.size() > 1 && number.front() == '0') || (negative && number == "0")) {
    return not_time_line();
  }
  // The digits are held in 64 bits until the range test, and the sign is applied first: 2147483648
  // is refused, yet -2147483648 passes.
  std::int64_t magnitude = 0;
  for (const char c : number) magnitude = magnitude * 10 + (c - '0');  // at most 10 digits
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    return "the counter number " + std::string(negative ? "-" : "") + std::string(number) + " is outside 32 bits";
  }

  const int stamp_year = Digits(line, 0, 4);
  const int stamp_month = Digits(line, 5, 2);
  const auto stamp = [&] { return "the time stamp " + std::string(line.substr(0, kTimeLineShape.size() - 1)); };
  if (stamp_year != year || stamp_month != month) {
    std::string file_month = std::to_string(year) + "/";
    AppendZeroPadded(file_month, static_cast<std::uint64_t>(month), 2);
    return stamp() + " is not of the file's month " + file_month;
  }
  record.day = Digits(line, 8, 2);
  record.hour = Digits(line, 11, 2);
  record.minute = Digits(line, 14, 2);
  record.second = Digits(line, 17, 2);
  // By now the stamp's month equals the file's, so the day is held against the right month length.
  // A leap second, 60, is refused.
  if (record.day < 1 || record.day > DaysInMonth(year, month) || record.hour > 23 || record.minute > 59 ||
      record.second > 59) {
    return stamp() + " is not a valid time";
  }
  record.number = static_cast<std::int32_t>(value);
  record.count = static_cast<std::uint32_t>(count);
  return {};
}

std::string FieldName(std::size_t field) {
  const std::string_view label = kLogFieldLabels[field];
  return std::string(label.substr(0, label.size() - 3));  // without " = "
}

}  // namespace

AccessLogParser::AccessLogParser(int year, int month, LogVisitor& visitor)
    : year_(year), month_(month), visitor_(visitor) {
  partial_.reserve(kKeptLineBytes);
  for (std::string& value : values_) value.reserve(kKeptValueBytes);
}

void AccessLogParser::Feed(std::string_view bytes) {
  // Only a line's first kKeptLineBytes are kept: enough to judge it.
  const auto keep = [this](std::string_view piece) {
    // offset_ is moved on after keep returns, so at a line's first piece it still points to that
    // line's start.
    if (partial_length_ == 0) partial_offset_ = offset_;
    const std::size_t room = kKeptLineBytes - partial_.size();
    partial_.append(piece.substr(0, std::min(room, piece.size())));
    partial_length_ += piece.size();
  };
  while (!bytes.empty()) {
    const void* found = std::memchr(bytes.data(), '\n', bytes.size());
    if (found == nullptr) {
      keep(bytes);
      offset_ += bytes.size();
      return;
    }
    const auto length = static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
    // A line begun in an earlier block is joined in partial_; one that lies whole in this block is
    // passed as a view without copying. If a line at offset 10 arrives as "ab" and then "c" with
    // its LF, OnLine gets "abc", length 3 and offset 10.
    if (partial_length_ > 0) {
      keep(bytes.substr(0, length));
      OnLine(partial_, partial_length_, partial_offset_);
      partial_.clear();
      partial_length_ = 0;
    } else {
      OnLine(bytes.substr(0, std::min(length, kKeptLineBytes)), length, offset_);
    }
    offset_ += length + 1;
    bytes.remove_prefix(length + 1);
  }
}

std::optional<std::uint64_t> AccessLogParser::Finish() {
  ReportStrayEmptyLines();
  std::optional<std::uint64_t> incomplete;
  // More lines cannot mend a record already known to be faulty, so it is reported now. A sound one
  // is left open by returning its offset, from which it can be read again whole. A partial line
  // inside a record is not judged.
  if (in_record_ && !fault_.empty()) {
    Report(record_.offset, fault_ + " (and the record is not closed)");
  } else if (in_record_) {
    incomplete = record_.offset;
  } else if (partial_length_ > 0) {
    incomplete = partial_offset_;
  }
  in_record_ = false;
  fault_.clear();
  partial_.clear();
  partial_length_ = 0;
  return incomplete;
}

void AccessLogParser::OnLine(std::string_view kept, std::uint64_t length, std::uint64_t offset) {
  // A copy that turned every LF into CR LF: the closing line reads "\r".
  if (in_record_ && length == 1 && kept.front() == '\r') {
    if (fault_.empty()) fault_ = "line " + std::to_string(lines_ + 1) + " is a carriage return, not an empty line";
    CloseRecord();
    return;
  }
  if (length == 0) {
    if (in_record_) {
      CloseRecord();
    } else if (stray_empty_lines_++ == 0) {
      // The first line of a run sets the offset; the run is reported as one problem when the next
      // non-empty line or Finish ends it.
      stray_offset_ = offset;
    }
    return;
  }
  if (!in_record_) {
    ReportStrayEmptyLines();
    StartRecord(kept, length, offset);
    return;
  }
  OnFieldLine(kept, length, offset);
}

void AccessLogParser::StartRecord(std::string_view kept, std::uint64_t length, std::uint64_t offset) {
  in_record_ = true;
  lines_ = 1;
  next_field_ = 0;
  record_.offset = offset;
  for (std::string& value : values_) value.clear();
  record_.cut.fill(false);
  // A bad time line does not end the record: the lines after it are still consumed up to the
  // closing line or the next valid time line, so that they raise no problems of their own.
  fault_ = ParseTimeLine(kept, length, year_, month_, record_);
}

void AccessLogParser::OnFieldLine(std::string_view kept, std::uint64_t length, std::uint64_t offset) {
  ++lines_;
  std::size_t field = 0;
  while (field < kLogFieldCount && kept.substr(0, kLogFieldLabels[field].size()) != kLogFieldLabels[field]) ++field;
  if (field == kLogFieldCount) {
    // A writer that died part-way left no closing line, and the next record
    // began right after it.
    LogRecord next;
    // Parsed into a throwaway record so that record_ keeps the torn record's offset for the
    // report; StartRecord then parses the line again.
    if (ParseTimeLine(kept, length, year_, month_, next).empty()) {
      const std::string why = fault_.empty() ? "torn record: " : fault_ + "; torn record: ";
      Report(record_.offset,
             why + "it has no closing empty line before the next record at offset " + std::to_string(offset));
      StartRecord(kept, length, offset);
      return;
    }
    if (fault_.empty()) fault_ = "line " + std::to_string(lines_) + " is not a field line: " + Quoted(kept, length);
    return;
  }
  if (!fault_.empty()) return;
  const std::size_t label = kLogFieldLabels[field].size();
  const auto field_fault = [&](const std::string& what) {
    return "line " + std::to_string(lines_) + ": the " + FieldName(field) + " field " + what;
  };
  // next_field_ is one past the last field stored, so leaving fields out is allowed but going back
  // is not: with next_field_ at 2, field 1 is a repeat and field 0 is out of order.
  if (field + 1 == next_field_) {
    fault_ = field_fault("is repeated");
  } else if (field < next_field_) {
    fault_ = field_fault("comes after the " + FieldName(next_field_ - 1) + " field");
  } else if (length == label) {
    fault_ = field_fault("is empty");
  } else {
    values_[field].assign(kept.substr(label, kKeptValueBytes));
    record_.cut[field] = length - label > kKeptValueBytes;
    next_field_ = field + 1;
  }
}

void AccessLogParser::CloseRecord() {
  in_record_ = false;
  if (!fault_.empty()) {
    Report(record_.offset, std::move(fault_));
    // A moved-from string has an unspecified value, and an empty fault_ is what marks a record as
    // well formed.
    fault_.clear();
    return;
  }
  // The views are made here, once values_ no longer changes before the visitor has seen them. An
  // absent field becomes an empty view of its cleared string.
  for (std::size_t field = 0; field < kLogFieldCount; ++field) record_.fields[field] = values_[field];
  ++records_;
  visitor_.OnRecord(record_);
}

void AccessLogParser::Report(std::uint64_t offset, std::string what) {
  ++problems_;
  visitor_.OnProblem(LogProblem{offset, std::move(what)});
}

void AccessLogParser::ReportStrayEmptyLines() {
  if (stray_empty_lines_ == 0) return;
  const std::uint64_t lines = std::exchange(stray_empty_lines_, 0);
  Report(stray_offset_, lines == 1 ? std::string("an empty line where a record should begin")
                                   : std::to_string(lines) + " empty lines where a record should begin");
}

std::string DisplayForm(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte < 0x80) {
      switch (byte) {
        case '\\':
          out += "\\\\";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        default:
          if (byte < 0x20 || byte == 0x7F) {
            AppendHexEscape(out, byte);
          } else {
            out += static_cast<char>(byte);
          }
      }
      ++i;
      continue;
    }
    const std::size_t length = Utf8SequenceLength(bytes, i);
    // U+0080..U+009F are control characters too; a terminal may act on them.
    const bool c1_control = length == 2 && byte == 0xC2 && static_cast<unsigned char>(bytes[i + 1]) < 0xA0;
    if (length == 0 || c1_control) {
      // A bad byte is escaped alone and decoding resumes at the next one: E2 82 41 gives two
      // escapes and then the letter A. A C1 control is a valid pair, so both of its bytes are
      // escaped.
      const std::size_t escaped = c1_control ? 2 : 1;
      for (std::size_t k = 0; k < escaped; ++k) AppendHexEscape(out, static_cast<unsigned char>(bytes[i + k]));
      i += escaped;
      continue;
    }
    out.append(bytes.substr(i, length));
    i += length;
  }
  return out;
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must be 1 to 12, as it indexes the table directly. 1900 is not a leap year, 2000 is.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace tolvexap::ctl
