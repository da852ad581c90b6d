// Date and time of the class library: a local wall-clock instant and the
// formatting patterns the system uses ("yyyymm", "yyyy/mm/dd hh:nn:ss ").
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace tolvexap {

// A broken-down local time, to the second.
struct TDateTime {
  int year = 1970;   // four digits
  int month = 1;     // 1..12
  int day = 1;       // 1..31
  int hour = 0;      // 0..23
  int minute = 0;
  int second = 0;
};

// The local wall clock now.
TDateTime Now();

// The local time of a POSIX instant.
TDateTime LocalTime(std::time_t when);

// Supports the tokens yyyy, yy, mm, dd, hh, nn, ss; "/" and ":" are written
// as they stand; other characters are copied.
std::string FormatDateTime(std::string_view pattern, const TDateTime& value);

}  // namespace tolvexap
