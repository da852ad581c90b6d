#include "classlib/hostlog.h"

#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvexap {
namespace {

constexpr std::string_view kErrorPrefix = "tolvexap: ";

std::atomic<ErrorSink> g_error_sink{nullptr};

// The innermost report capture, and what guards it and its lines.
std::mutex g_capture_mutex;
TReportCapture* g_capture = nullptr;

// "2026-12-18T22:05:01.123+01:00 error ": the local time, so that the line
// reads beside the access log's times, with the offset, so that it is
// unambiguous. Returns the length written into text.
std::size_t WriteStamp(char* text, std::size_t size, std::string_view level) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  ::localtime_r(&now.tv_sec, &local);
  const long offset_minutes = local.tm_gmtoff / 60;
  const long offset = std::labs(offset_minutes);
  const int written = std::snprintf(text, size, "%04d-%02d-%02dT%02d:%02d:%02d.%03ld%c%02ld:%02ld %.*s ",
                                    local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                    local.tm_min, local.tm_sec, now.tv_nsec / 1'000'000,
                                    offset_minutes < 0 ? '-' : '+', offset / 60, offset % 60,
                                    static_cast<int>(level.size()), level.data());
  return written < 0 ? 0 : std::min(static_cast<std::size_t>(written), size - 1);
}

// One write per line, so lines of concurrent reports never mix.
void WriteToStandardError(std::string_view level, std::string_view line) {
  char buffer[1024];
  std::size_t used = WriteStamp(buffer, 64, level);
  std::memcpy(buffer + used, kErrorPrefix.data(), kErrorPrefix.size());
  used += kErrorPrefix.size();
  const std::size_t length = std::min(line.size(), sizeof(buffer) - used - 1);
  char* text = buffer + used;
  std::memcpy(text, line.data(), length);
  // A line break inside would split the report in two.
  std::replace_if(text, text + length, [](char c) { return c == '\n' || c == '\r'; }, ' ');
  text[length] = '\n';
  const ssize_t ignored = ::write(STDERR_FILENO, buffer, used + length + 1);
  (void)ignored;
}

void Report(std::string_view level, std::string_view line) {
  const ErrorSink sink = g_error_sink.load(std::memory_order_acquire);
  if (sink != nullptr) {
    sink(line);
  } else {
    WriteToStandardError(level, line);
  }
}

}  // namespace

void SetErrorSink(ErrorSink sink) { g_error_sink.store(sink, std::memory_order_release); }

ErrorSink CurrentErrorSink() { return g_error_sink.load(std::memory_order_acquire); }

void ReportError(std::string_view line) { Report("error", line); }

void ReportWarning(std::string_view line) { Report("warning", line); }

TReportCapture::TReportCapture() : previous_sink_(CurrentErrorSink()) {
  {
    const std::lock_guard<std::mutex> guard(g_capture_mutex);
    outer_ = std::exchange(g_capture, this);
  }
  SetErrorSink(&Keep);
}

TReportCapture::~TReportCapture() {
  SetErrorSink(previous_sink_);
  const std::lock_guard<std::mutex> guard(g_capture_mutex);
  g_capture = outer_;
}

std::vector<std::string> TReportCapture::Lines() const {
  const std::lock_guard<std::mutex> guard(g_capture_mutex);
  return lines_;
}

std::vector<std::string> TReportCapture::Take() {
  const std::lock_guard<std::mutex> guard(g_capture_mutex);
  return std::exchange(lines_, {});
}

// A report that arrives as a capture ends goes to the outer one, or nowhere.
void TReportCapture::Keep(std::string_view line) {
  const std::lock_guard<std::mutex> guard(g_capture_mutex);
  if (g_capture != nullptr) g_capture->lines_.emplace_back(line);
}

const char* ErrnoText(int error) {
  const char* text = ::strerrordesc_np(error);
  return text != nullptr ? text : "unknown error";
}

std::string WithErrno(std::string_view what, int error) {
  std::string line(what);
  if (error != 0) {
    line += ": ";
    line += ErrnoText(error);
  }
  return line;
}

}  // namespace tolvexap
