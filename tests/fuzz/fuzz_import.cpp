// The tool's import of a counter table over any bytes, as an operator's file
// could hold them. A refusal is the data-error status with one printable line
// naming the file; a table that parses holds every counter in range, and
// what export would write of it imports back to the same values, as CSV and
// as JSON.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ctl/counter_table.h"

namespace {

using tolvexap::ctl::CounterRow;
using tolvexap::ctl::Failure;
using tolvexap::ctl::Format;
using tolvexap::ctl::ParseImport;

constexpr const char* kName = "table.csv";

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_import: %s\n", what);
  std::abort();
}

bool OnePrintableLine(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::array<std::int32_t, tolvexap::kSlotCount> values{};
  try {
    values = ParseImport(bytes, kName);
  } catch (const Failure& failure) {
    if (failure.status != tolvexap::ctl::kExitDataError) Fail("a refusal with another status than a data error");
    if (!OnePrintableLine(failure.message)) Fail("a refusal that is not one printable line");
    if (failure.message.find(kName) == std::string::npos) Fail("a refusal that does not name the file");
    return 0;
  }

  std::vector<CounterRow> rows;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] < 0 || values[i] > 999'999'999) Fail("a value out of range was taken");
    rows.push_back({static_cast<std::int32_t>(i), values[i]});
  }
  for (const Format format : {Format::kCsv, Format::kJson}) {
    try {
      if (ParseImport(tolvexap::ctl::FormatRows(rows, format), kName) != values) Fail("export then import differs");
    } catch (const Failure&) {
      Fail("what export wrote was refused");
    }
  }
  return 0;
}
