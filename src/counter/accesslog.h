// The monthly access log: one record per /png and /dmy visit, appended under
// the named lock to a_YYYYMM.log in the data directory, each in one write.
#pragma once

#include <cstdint>
#include <string>

#include "classlib/datetime.h"

namespace tolvexap {

class TExclusiveLock;
class TWebRequest;

// The record's bytes (counter/logformat.h): the time line, the non-empty
// request fields in fixed order, the closing empty line.
std::string FormatAccessLogRecord(const TDateTime& when, const TWebRequest& request, std::int32_t counter_number,
                                  const std::string& counter_text);

// The record around its count: head + counter_text + tail is the record, so
// that a store which learns the count elsewhere can finish it.
struct TAccessLogParts {
  std::string head;  // the time stamp, the counter number as requested, "/"
  std::string tail;  // the line break, the field lines, the closing empty line
};
TAccessLogParts AccessLogRecordParts(const TDateTime& when, const TWebRequest& request, std::int32_t counter_number);
// "YYYYMM": the month of `when`, naming its file or stream.
std::string AccessLogMonth(const TDateTime& when);

void WriteAccessLog(const TWebRequest& request, std::int32_t counter_number, const std::string& counter_text);
// The same at a given instant; the seam for tests.
void WriteAccessLogAt(const TDateTime& when, const TWebRequest& request, std::int32_t counter_number,
                      const std::string& counter_text);
// The same under the caller's lock object (which it locks and unlocks), so
// tests can use a lock of their own.
void WriteAccessLogAt(TExclusiveLock& lock, const TDateTime& when, const TWebRequest& request,
                      std::int32_t counter_number, const std::string& counter_text);

}  // namespace tolvexap
