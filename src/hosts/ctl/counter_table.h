// Counters as the tool reads and writes them: numbers from the command
// line, tables of counters in text, CSV and JSON, and the import of a table
// that export wrote.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ctl/ctl.h"
#include "counter/counterfile.h"

namespace tolvexap::ctl {

// One counter and its value.
struct CounterRow {
  std::int32_t number;
  std::int32_t value;
};

// A counter number in 0..255 or a value in 0..999999999, written as
// decimal digits only; anything else is a Failure (2) quoting the text.
std::int32_t ParseCounterNumber(std::string_view text);
std::int32_t ParseCounterValue(std::string_view text);

// The value of every counter as the hosts read the image.
std::array<std::int32_t, kSlotCount> ValuesOf(const CounterImage& image);

// The rows in `format`, a whole document ending in a line end.
//   text: "  5  42" per row; csv: "counter,value" then "5,42"; json: an
//   array of {"counter": 5, "value": 42}, one object a line.
std::string FormatRows(const std::vector<CounterRow>& rows, Format format);

// All 256 values from a table export wrote, as CSV or JSON (told apart by
// its first character). Every row is checked before anything is used: a
// row missing, given twice, not a row, or out of range is a Failure (2)
// naming `name` and the line.
std::array<std::int32_t, kSlotCount> ParseImport(std::string_view text, const std::string& name);

}  // namespace tolvexap::ctl
