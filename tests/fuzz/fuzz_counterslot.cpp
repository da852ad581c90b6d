// Reading a slot over any bytes: the value is atol's reading of the slot's
// text clamped to 0..999999999, and its CounterText is always nine digits.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "counter/counterfile.h"

namespace {

[[noreturn]] void Fail(const char* what, long long got, long long want) {
  std::fprintf(stderr, "fuzz_counterslot: %s (got %lld, want %lld)\n", what, got, want);
  std::abort();
}

// strtoll stops at the slot's NUL, as atol would; beyond 32 bits counts as
// too large (999999999) or too small (0).
std::int32_t ReferenceSlotValue(const std::uint8_t* slot, std::size_t size) {
  const std::string copy(reinterpret_cast<const char*>(slot), size);
  errno = 0;
  const long long wide = std::strtoll(copy.c_str(), nullptr, 10);
  if (wide < 0) return 0;
  if (wide > tolvexap::kCounterMax) return tolvexap::kCounterMax;
  return static_cast<std::int32_t>(wide);
}

bool NineDigits(const std::string& text) {
  if (text.size() != tolvexap::kCounterTextLength) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::int32_t value = tolvexap::ReadSlotValue(data, size);
  if (value < 0 || value > tolvexap::kCounterMax) Fail("value out of range", value, 0);
  const std::int32_t want = ReferenceSlotValue(data, size);
  if (value != want) Fail("value differs from strtoll", value, want);

  const std::string text = tolvexap::CounterText(value);
  if (!NineDigits(text)) Fail("CounterText is not nine digits", value, value);
  if (std::strtol(text.c_str(), nullptr, 10) != value) Fail("CounterText does not read back", value, value);
  return 0;
}
