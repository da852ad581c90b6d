// The access log's record, for the code that appends it and the code that
// reads it back. Every line ends in a single LF, never a carriage return:
//   "YYYY/MM/DD hh:nn:ss N/NNNNNNNNN"  the time line: local time, the counter
//                                      number as requested (signed decimal,
//                                      no padding), "/", the count in nine
//                                      digits
//   "IP = v", "HOST = v", "AGENT = v", "FROM = v", "REFERE = v"
//                                      each only when v is non-empty, in this
//                                      order; v is copied byte for byte,
//                                      but IP is the address in the form
//                                      in force (counter/logaddress.h:
//                                      full, truncated, or "-"), and HOST
//                                      is written only with the full form
//   ""                                 the closing empty line
// The records of a month go to a_YYYYMM.log (counter/datadir.h), YYYYMM
// being the month of the time line.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace tolvexap {

inline constexpr char kLogLineEnd = '\n';
// The last two bytes of every whole record: its last line's end, then the
// closing empty line.
inline constexpr std::string_view kLogRecordEnd = "\n\n";

// The time line's stamp as FormatDateTime writes it, and its shape for a
// reader ('d' a digit); the counter number follows it.
inline constexpr std::string_view kTimeStampPattern = "yyyy/mm/dd hh:nn:ss ";
inline constexpr std::string_view kTimeLineShape = "dddd/dd/dd dd:dd:dd ";
static_assert(kTimeStampPattern.size() == kTimeLineShape.size());
inline constexpr char kNumberCountSeparator = '/';
inline constexpr std::size_t kCountDigits = 9;
// The stamp, "0" .. "-2147483648", the separator, the count.
inline constexpr std::size_t kShortestTimeLine = kTimeLineShape.size() + 1 + 1 + kCountDigits;
inline constexpr std::size_t kLongestTimeLine = kTimeLineShape.size() + 11 + 1 + kCountDigits;
static_assert(kShortestTimeLine == 31 && kLongestTimeLine == 41);

// The field lines, in the order they are written.
enum TLogField : std::size_t { kFieldIp, kFieldHost, kFieldAgent, kFieldFrom, kFieldReferer, kLogFieldCount };
inline constexpr std::array<std::string_view, kLogFieldCount> kLogFieldLabels = {
    "IP = ", "HOST = ", "AGENT = ", "FROM = ", "REFERE = "};

// "YYYYMM" as FormatDateTime writes it: the month naming a record's file.
inline constexpr std::string_view kLogMonthPattern = "yyyymm";

}  // namespace tolvexap
