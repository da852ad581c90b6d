/*
 * Turns a POSIX instant into local calendar fields and writes such fields out by pattern.
 * FormatDateTime scans left to right, replacing a token where one starts and copying a single
 * character otherwise.
 */
#include "classlib/datetime.h"

#include <ctime>
#include <string>
#include <string_view>

#include "classlib/text.h"

namespace tolvexap {
TDateTime Now() { return LocalTime(std::time(nullptr)); }

TDateTime LocalTime(std::time_t when) {
  std::tm local{};
  // A failed conversion yields the default value, 1970-01-01 00:00:00, rather than an error.
  if (::localtime_r(&when, &local) == nullptr) return TDateTime{};
  return TDateTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
}

std::string FormatDateTime(std::string_view pattern, const TDateTime& value) {
  // Longest token first, so "yyyy" is not read as "yy" twice.
  struct Token {
    std::string_view text;
    int TDateTime::*field;
    int width;
    int modulo;
  };
  // "mm" is the month wherever it stands; minutes are "nn".
  static constexpr Token kTokens[] = {
      {"yyyy", &TDateTime::year, 4, 0},  {"yy", &TDateTime::year, 2, 100},   {"mm", &TDateTime::month, 2, 0},
      {"dd", &TDateTime::day, 2, 0},     {"hh", &TDateTime::hour, 2, 0},     {"nn", &TDateTime::minute, 2, 0},
      {"ss", &TDateTime::second, 2, 0},
  };

  std::string out;
  out.reserve(pattern.size() + 8);
  std::size_t at = 0;
  while (at < pattern.size()) {
    const std::string_view rest = pattern.substr(at);
    const Token* match = nullptr;
    for (const Token& token : kTokens) {
      if (rest.starts_with(token.text)) {
        match = &token;
        break;
      }
    }
    if (match == nullptr) {
      out += pattern[at++];
      continue;
    }
    const int field = value.*(match->field);
    // For "yy", 2005 % 100 leaves 5, to be padded to two digits; a modulo of 0 keeps the field
    // whole.
    const int shown = match->modulo != 0 ? field % match->modulo : field;
    AppendZeroPadded(out, shown < 0 ? 0u : static_cast<unsigned>(shown), static_cast<std::size_t>(match->width));
    at += match->text.size();
  }
  return out;
}

}  // namespace tolvexap
