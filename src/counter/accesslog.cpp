#include "counter/accesslog.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <string_view>

#include "classlib/descriptor.h"
#include "classlib/hostlog.h"
#include "counter/counterfile.h"
#include "counter/datadir.h"
#include "counter/datafile.h"
#include "counter/exclusive.h"
#include "counter/logaddress.h"
#include "counter/logformat.h"
#include "counter/metrics.h"
#include "web/webrequest.h"

namespace tolvexap {
namespace {

static_assert(kCountDigits == kCounterTextLength);

void AddLine(std::string& record, std::string_view label, std::string_view value) {
  record += label;
  record += value;
  record += kLogLineEnd;
}

// For a request field: no line for an empty value.
void AddFieldLine(std::string& record, std::string_view label, const std::string& value) {
  if (!value.empty()) AddLine(record, label, value);
}

void AddTail(std::string& record, const TWebRequest& request) {
  record += kLogLineEnd;
  // A host name tells as much as the address it stands for.
  const TLogAddressForm form = LogAddressForm();
  const std::string address = LoggedAddress(request.RemoteAddr(), form);
  const std::string none;
  const std::array<const std::string*, kLogFieldCount> values = {
      &address, form == TLogAddressForm::kFull ? &request.RemoteHost() : &none, &request.UserAgent(), &request.From(),
      &request.Referer()};
  for (std::size_t field = 0; field < kLogFieldCount; ++field) AddFieldLine(record, kLogFieldLabels[field], *values[field]);
  AddLine(record, "", "");
}

std::string BuildHead(const TDateTime& when, std::int32_t counter_number) {
  std::string head = FormatDateTime(kTimeStampPattern, when);
  head += std::to_string(counter_number);
  head += kNumberCountSeparator;
  return head;
}

std::string BuildRecord(const TDateTime& when, const TWebRequest& request, std::int32_t counter_number,
                        const std::string& counter_text) {
  std::string record = BuildHead(when, counter_number);
  record += counter_text;
  AddTail(record, request);
  return record;
}

std::string Subject(const std::string& path) { return "access log " + path; }

// A writer killed part-way through its record leaves it without its closing
// empty line. Ending it keeps the next record apart from it; nothing already
// written is changed. What to put before the next record, given the size.
std::string_view ClosingOfTornRecord(int fd, off_t end) {
  if (end <= 0) return {};
  char tail[2] = {kLogLineEnd, kLogLineEnd};
  const off_t from = end >= 2 ? end - 2 : end - 1;
  const auto want = static_cast<std::size_t>(end - from);
  if (::pread(fd, tail + (2 - want), want, from) != static_cast<ssize_t>(want)) return {};
  if (tail[1] != kLogLineEnd) return kLogRecordEnd;
  if (tail[0] != kLogLineEnd) return kLogRecordEnd.substr(1);
  return {};
}

// REQUIRES: the lock is held. Errors go to `reports`.
void AppendRecord(const std::string& path, const std::string& record, DeferredReports& reports) {
  DataFile file;
  DataFileFault owner_fault;
  if (const DataFileFault fault = OpenDataFile(path, O_APPEND, true, file, owner_fault)) {
    reports.Add(Subject(path) + ", record dropped", fault);
    CountLogWriteFailure();
    return;
  }
  if (owner_fault) reports.Add(Subject(path), owner_fault);

  // Under the lock, the record begins at the size found at opening.
  const off_t start = file.size;
  const std::string_view closing = ClosingOfTornRecord(file.fd.Get(), start);
  const IoResult appended = WriteFully(file.fd.Get(), closing, record);
  const std::size_t written = appended.done;
  const int error = appended.error;
  const std::size_t want = closing.size() + record.size();
  if (written == want) {
    if (!closing.empty()) reports.Add(Subject(path), "an earlier record ended part-way; closed it");
    return;
  }
  // A part of a record would read as a record of its own once the next one
  // closes it: none is left.
  CountLogWriteFailure();
  const std::string what = "short write (" + std::to_string(written) + " of " + std::to_string(want) + " bytes)";
  if (written > 0 && ::ftruncate(file.fd.Get(), start) != 0) {
    const int truncate_error = errno;
    reports.Add(Subject(path), what, error);
    reports.Add(Subject(path), "the part written could not be taken back", truncate_error);
    return;
  }
  reports.Add(Subject(path), what + "; record dropped", error);
}

}  // namespace

std::string FormatAccessLogRecord(const TDateTime& when, const TWebRequest& request, std::int32_t counter_number,
                                  const std::string& counter_text) {
  return BuildRecord(when, request, counter_number, counter_text);
}

TAccessLogParts AccessLogRecordParts(const TDateTime& when, const TWebRequest& request, std::int32_t counter_number) {
  TAccessLogParts parts;
  parts.head = BuildHead(when, counter_number);
  AddTail(parts.tail, request);
  return parts;
}

std::string AccessLogMonth(const TDateTime& when) { return FormatDateTime(kLogMonthPattern, when); }

void WriteAccessLog(const TWebRequest& request, std::int32_t counter_number, const std::string& counter_text) {
  // One instant names both the file and the time stamp.
  WriteAccessLogAt(Now(), request, counter_number, counter_text);
}

void WriteAccessLogAt(const TDateTime& when, const TWebRequest& request, std::int32_t counter_number,
                      const std::string& counter_text) {
  TExclusiveLock lock;
  WriteAccessLogAt(lock, when, request, counter_number, counter_text);
}

void WriteAccessLogAt(TExclusiveLock& lock, const TDateTime& when, const TWebRequest& request,
                      std::int32_t counter_number, const std::string& counter_text) {
  // Everything is built before the lock, which then covers only file work.
  const std::string record = BuildRecord(when, request, counter_number, counter_text);
  const std::string path = AccessLogPath(AccessLogMonth(when));
  DeferredReports reports;
  {
    TExclusiveLockHolder held(lock);
    if (!held.Held()) return;  // the lock has reported why
    AppendRecord(path, record, reports);
  }
  reports.Send();
}

}  // namespace tolvexap
