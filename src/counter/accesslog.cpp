#include "counter/accesslog.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <string_view>

#include "classlib/hostlog.h"
#include "counter/datadir.h"
#include "counter/exclusive.h"
#include "counter/posixfile.h"
#include "web/webrequest.h"

namespace tolvexap {
namespace {

constexpr std::string_view kTimeStampPattern = "yyyy/mm/dd hh:nn:ss ";
constexpr std::string_view kFileMonthPattern = "yyyymm";
constexpr char kLineEnd = '\n';  // 0x0A alone, never a carriage return
// The time line, five request fields, the closing empty line.
constexpr std::size_t kMaxRecordLines = 7;

// One record, kept as its bytes and where each line ends: the file gets one
// write per line.
class Record {
 public:
  void AddLine(std::string_view label, std::string_view value) {
    text_ += label;
    text_ += value;
    text_ += kLineEnd;
    ends_[lines_++] = text_.size();
  }
  // For a request field: no line for an empty value.
  void AddFieldLine(std::string_view label, const std::string& value) {
    if (!value.empty()) AddLine(label, value);
  }

  const std::string& Text() const { return text_; }
  std::size_t LineCount() const { return lines_; }
  std::string_view Line(std::size_t index) const {
    const std::size_t begin = index == 0 ? 0 : ends_[index - 1];
    return std::string_view(text_).substr(begin, ends_[index] - begin);
  }

 private:
  std::string text_;
  std::array<std::size_t, kMaxRecordLines> ends_{};
  std::size_t lines_ = 0;
};

Record BuildRecord(const TDateTime& when, const TWebRequest& request, std::int32_t counter_number,
                   const std::string& counter_text) {
  Record record;
  std::string stamp = FormatDateTime(kTimeStampPattern, when);
  stamp += std::to_string(counter_number);
  stamp += '/';
  stamp += counter_text;
  record.AddLine(stamp, "");
  record.AddFieldLine("IP = ", request.RemoteAddr());
  record.AddFieldLine("HOST = ", request.RemoteHost());
  record.AddFieldLine("AGENT = ", request.UserAgent());
  record.AddFieldLine("FROM = ", request.From());
  record.AddFieldLine("REFERE = ", request.Referer());
  record.AddLine("", "");
  return record;
}

void ReportLogError(const std::string& path, const std::string& what, int error) {
  std::string line = "access log " + path + ": " + what;
  if (error != 0) {
    line += ": ";
    line += ErrnoText(error);
  }
  ReportError(line);
}

// Writes one line with one write; the bytes that made it.
std::size_t WriteLine(int fd, std::string_view line, int& error) {
  for (;;) {
    const ssize_t put = ::write(fd, line.data(), line.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) {
      error = errno;
      return 0;
    }
    if (static_cast<std::size_t>(put) < line.size() && error == 0) error = ENOSPC;
    return static_cast<std::size_t>(put);
  }
}

// A writer killed (or a disk that filled up) between its lines leaves a
// record without its closing empty line. Ending it here keeps the next record
// apart from it; nothing already written is changed.
void CloseTornRecord(int fd, off_t end, const std::string& path) {
  if (end <= 0) return;
  char tail[2] = {'\n', '\n'};
  const off_t from = end >= 2 ? end - 2 : end - 1;
  const auto want = static_cast<std::size_t>(end - from);
  if (::pread(fd, tail + (2 - want), want, from) != static_cast<ssize_t>(want)) return;
  std::string_view closing;
  if (tail[1] != '\n') {
    closing = "\n\n";
  } else if (tail[0] != '\n') {
    closing = "\n";
  } else {
    return;
  }
  int error = 0;
  WriteLine(fd, closing, error);
  ReportLogError(path, "an earlier record ended part-way; closed it", error);
}

// REQUIRES: the lock is held.
void AppendRecord(const std::string& path, const Record& record) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (fd) {
    // Writing without the seek would overwrite the month's first records.
    const off_t end = ::lseek(fd.Get(), 0, SEEK_END);
    if (end < 0) {
      ReportLogError(path, "cannot seek to its end; record dropped", errno);
      return;
    }
    CloseTornRecord(fd.Get(), end, path);
  } else {
    fd.Reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) {
      ReportLogError(path, "cannot be opened or created; record dropped", errno);
      return;
    }
  }

  // A failing line does not stop the rest: the record gets as far as it can.
  std::size_t written = 0;
  int error = 0;
  for (std::size_t i = 0; i < record.LineCount(); ++i) written += WriteLine(fd.Get(), record.Line(i), error);
  if (written != record.Text().size()) {
    ReportLogError(path,
                   "short write (" + std::to_string(written) + " of " + std::to_string(record.Text().size()) + " bytes)",
                   error);
  }
}

}  // namespace

std::string FormatAccessLogRecord(const TDateTime& when, const TWebRequest& request, std::int32_t counter_number,
                                  const std::string& counter_text) {
  return BuildRecord(when, request, counter_number, counter_text).Text();
}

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
  const Record record = BuildRecord(when, request, counter_number, counter_text);
  const std::string path = AccessLogPath(FormatDateTime(kFileMonthPattern, when));
  if (!lock.Lock()) return;  // the lock has reported why
  AppendRecord(path, record);
  lock.Unlock();
}

}  // namespace tolvexap
