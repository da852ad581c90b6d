// The access logs of a data directory read back record by record, in the
// test's own terms: one file a_YYYYMM.log a month; a record is a time line
// "YYYY/MM/DD hh:mm:ss NUMBER/NNNNNNNNN", field lines "NAME = value" in the
// order IP, HOST, AGENT, FROM, REFERE (each at most once, never empty), and
// an empty line.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <limits>
#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "support/tempdir.h"

namespace tolvexap::testing {

struct AccessLogRecord {
  std::string file;                // the log it is in
  std::vector<std::string> lines;  // as written, the time line first, without the closing empty line
  bool well_formed = false;        // and only then are the members below read from it
  std::string time;                // "YYYY/MM/DD hh:mm:ss", in the file's month
  std::int32_t number = 0;         // the counter number, as requested
  std::string text;                // the count handed out
  std::map<std::string, std::string> fields;
};

struct AccessLogs {
  std::vector<AccessLogRecord> records;  // in file-name order, then as written
  // Bytes in no closed record: a record cut short, or a file named a_* that
  // is no month's log.
  std::size_t stray_bytes = 0;
};

namespace access_log_detail {

inline constexpr std::string_view kFieldNames[] = {"IP", "HOST", "AGENT", "FROM", "REFERE"};

// Fills the parsed members when the record is well formed; month is the
// file's "YYYY/MM".
inline void Parse(AccessLogRecord& record, const std::string& month) {
  static const std::regex time_line(R"(((\d{4}/\d\d)/(\d\d) (\d\d):(\d\d):(\d\d)) (-?\d{1,10})/(\d{9}))");
  std::smatch m;
  if (record.lines.empty() || !std::regex_match(record.lines[0], m, time_line)) return;
  const auto in = [&m](int group, int low, int high) {
    const int value = std::stoi(m[group].str());
    return value >= low && value <= high;
  };
  const long long number = std::stoll(m[7].str());
  if (m[2].str() != month || !in(3, 1, 31) || !in(4, 0, 23) || !in(5, 0, 59) || !in(6, 0, 59) ||
      number < std::numeric_limits<std::int32_t>::min() || number > std::numeric_limits<std::int32_t>::max()) {
    return;
  }
  std::map<std::string, std::string> fields;
  std::size_t next_name = 0;  // fields come in a fixed order
  for (std::size_t i = 1; i < record.lines.size(); ++i) {
    const std::string& line = record.lines[i];
    // A field is written only when it has a value.
    const std::size_t separator = line.find(" = ");
    if (separator == std::string::npos || separator + 3 == line.size()) return;
    const std::string_view name(line.data(), separator);
    while (next_name < std::size(kFieldNames) && kFieldNames[next_name] != name) ++next_name;
    if (next_name == std::size(kFieldNames)) return;
    ++next_name;
    fields.emplace(std::string(name), line.substr(separator + 3));
  }
  record.time = m[1].str();
  record.number = static_cast<std::int32_t>(number);
  record.text = m[8].str();
  record.fields = std::move(fields);
  record.well_formed = true;
}

}  // namespace access_log_detail

inline AccessLogs ReadAccessLogs(const std::filesystem::path& dir) {
  static const std::regex month_log(R"(a_(\d{4})(0[1-9]|1[0-2])\.log)");
  AccessLogs logs;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind("a_", 0) == 0) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const std::filesystem::path& path : files) {
    const std::string name = path.filename().string();
    const std::string text = ReadWholeFile(path);
    std::smatch m;
    if (!std::regex_match(name, m, month_log)) {
      logs.stray_bytes += text.size();
      continue;
    }
    const std::string month = m[1].str() + "/" + m[2].str();
    AccessLogRecord record;
    std::size_t record_start = 0;
    std::size_t at = 0;
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      if (end == at) {
        record.file = name;
        access_log_detail::Parse(record, month);
        logs.records.push_back(std::move(record));
        record = {};
        record_start = end + 1;
      } else {
        record.lines.push_back(text.substr(at, end - at));
      }
    }
    logs.stray_bytes += text.size() - record_start;
  }
  return logs;
}

}  // namespace tolvexap::testing
