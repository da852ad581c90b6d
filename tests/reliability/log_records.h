// The access logs of a data directory, parsed record by record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/tempdir.h"

namespace tolvexap::reliability {

// Log records from every a_*.log: the blocks up to each empty line.
struct LogRecord {
  // Stays 0 when the time line does not match.
  std::int32_t number = 0;
  // The nine digits as written, leading zeros kept.
  std::string text;
  std::map<std::string, std::string> fields;
  bool well_formed = false;
};

// Records keep their order within a file, but files come in unspecified directory order. A first
// line ending in "12/000000012" gives number 12 and text "000000012".
inline std::vector<LogRecord> ReadLogs(const std::filesystem::path& dir, std::size_t& stray_bytes) {
  static const std::regex time_line(R"((\d{4})/(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d) (-?\d+)/(\d{9}))");
  static const std::regex field_line(R"((IP|HOST|AGENT|FROM|REFERE) = (.*))");
  std::vector<LogRecord> records;
  stray_bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("a_", 0) != 0) continue;
    const std::string text = testing::ReadWholeFile(entry.path());
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t end = text.find("\n\n", at);
      if (end == std::string::npos) {
        // A tail without its closing empty line is no record; its bytes are added up over the
        // files.
        stray_bytes += text.size() - at;
        break;
      }
      std::istringstream lines(text.substr(at, end - at));
      at = end + 2;
      LogRecord record;
      std::string line;
      std::smatch m;
      record.well_formed = std::getline(lines, line) && std::regex_match(line, m, time_line);
      if (record.well_formed) {
        record.number = std::stoi(m[7]);
        record.text = m[8];
      }
      while (std::getline(lines, line)) {
        // An unknown line or a repeated field spoils the record for good; fields read before it
        // remain, later ones are not stored.
        if (!std::regex_match(line, m, field_line) || record.fields.count(m[1]) != 0) record.well_formed = false;
        if (record.well_formed) record.fields[m[1]] = m[2];
      }
      // Malformed records are returned too, so callers must check well_formed.
      records.push_back(record);
    }
  }
  return records;
}

}  // namespace tolvexap::reliability
