// What the tool writes on standard output, in one place: each write
// checked, its failure the end of the tool (74); and JSON documents built
// as values and laid out one way.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvexap::ctl {

// Writes `text` whole to standard output; with `flush`, hands it on at
// once, so that it stands whatever comes next.
void WriteOut(std::string_view text, bool flush = true);

// Keys in the order they were set.
using Json = nlohmann::ordered_json;

// The document as the tool lays JSON out, ending in a line end: the members
// of the outermost object and the elements of every non-empty array one a
// line, indented by two more than the line they hang from; every other
// object on one line. Strings that are not UTF-8 get U+FFFD for what is not.
std::string JsonText(const Json& document);

// A line on standard error redrawn in place as work goes on, at most once
// an interval, and wiped at its end; drawn only while `shown` (a terminal).
class TProgressLine {
 public:
  explicit TProgressLine(bool shown);
  ~TProgressLine() { Clear(); }
  TProgressLine(const TProgressLine&) = delete;
  TProgressLine& operator=(const TProgressLine&) = delete;

  // Whether to draw now: the first line at once (after an interval with
  // `wait_first`), then once an interval.
  bool Due(bool wait_first = false);
  void Draw(std::string_view text);
  // `text` drawn to stay, ended by a line end.
  void Finish(std::string_view text);
  // Before anything else goes to the terminal.
  void Clear();

 private:
  const bool shown_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_;
};

// "1 record", "2 records"; with `many`, "1 entry", "2 entries".
std::string Plural(std::uint64_t n, std::string_view one);
std::string Plural(std::uint64_t n, std::string_view one, std::string_view many);

// `bytes` as a message shows them: printable ASCII as it is, '"' and '\\'
// after a backslash, every other byte \xNN.
void AppendEscaped(std::string& out, std::string_view bytes);

}  // namespace tolvexap::ctl
