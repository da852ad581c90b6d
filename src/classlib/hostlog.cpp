#include "classlib/hostlog.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <string_view>

namespace tolvexap {
namespace {

constexpr std::string_view kErrorPrefix = "tolvexap: ";

std::atomic<ErrorSink> g_error_sink{nullptr};

// One write per line, so lines of concurrent reports never mix.
void WriteToStandardError(std::string_view line) {
  char buffer[1024];
  const std::size_t length = std::min(line.size(), sizeof(buffer) - kErrorPrefix.size() - 1);
  std::memcpy(buffer, kErrorPrefix.data(), kErrorPrefix.size());
  char* text = buffer + kErrorPrefix.size();
  std::memcpy(text, line.data(), length);
  // A line break inside would split the report in two.
  std::replace_if(text, text + length, [](char c) { return c == '\n' || c == '\r'; }, ' ');
  text[length] = '\n';
  const ssize_t ignored = ::write(STDERR_FILENO, buffer, kErrorPrefix.size() + length + 1);
  (void)ignored;
}

}  // namespace

void SetErrorSink(ErrorSink sink) { g_error_sink.store(sink, std::memory_order_release); }

void ReportError(std::string_view line) {
  const ErrorSink sink = g_error_sink.load(std::memory_order_acquire);
  if (sink != nullptr) {
    sink(line);
  } else {
    WriteToStandardError(line);
  }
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
