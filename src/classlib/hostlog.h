// The host's error log. Failures kept from the client go there, one line
// each. The host sets its sink once at start-up, before the first request.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvexap {

// A sink gets the bare line (no prefix, no line end) and may be called from
// any thread at once. The default writes one line to standard error in one
// write: the local time in ISO 8601 with milliseconds and offset, the level,
// then "tolvexap: " and the line, as in
// "2026-12-18T22:05:01.123+01:00 error tolvexap: counter file ...".
using ErrorSink = void (*)(std::string_view line);
void SetErrorSink(ErrorSink sink);  // nullptr: standard error
ErrorSink CurrentErrorSink();
void ReportError(std::string_view line);
// Something the operator should hear of although nothing failed. A host's
// sink takes it as it takes errors: it knows one level.
void ReportWarning(std::string_view line);

// While it lives, every line reported, from any thread, is kept here
// instead of reaching the sink that was set, which it puts back at its end.
// Captures nest: the innermost one takes the lines.
class TReportCapture {
 public:
  TReportCapture();
  ~TReportCapture();
  TReportCapture(const TReportCapture&) = delete;
  TReportCapture& operator=(const TReportCapture&) = delete;

  // The lines so far, oldest first.
  std::vector<std::string> Lines() const;
  // The same, forgotten here.
  std::vector<std::string> Take();

 private:
  static void Keep(std::string_view line);

  ErrorSink previous_sink_;
  TReportCapture* outer_;
  std::vector<std::string> lines_;
};

// The system's text for an error number, safe from any thread.
const char* ErrnoText(int error);

// "what: <errno text>", or just what when error is 0.
std::string WithErrno(std::string_view what, int error);

}  // namespace tolvexap
