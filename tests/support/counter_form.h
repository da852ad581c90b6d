// A counter file read back in the test's own terms, not the production
// reader's: 4096 bytes, 256 slots of 16; a slot the system counted holds
// nine ASCII digits and a NUL, one never counted sixteen zero bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace tolvexap::testing {

inline constexpr std::size_t kFormFileBytes = 4096;
inline constexpr std::size_t kFormSlots = 256;
inline constexpr std::size_t kFormSlotBytes = 16;
inline constexpr std::size_t kFormDigits = 9;

// Slot bytes 0..9 hold nine digits and a NUL.
inline bool SlotInStandardForm(std::string_view file, std::size_t slot) {
  if (file.size() < (slot + 1) * kFormSlotBytes) return false;
  const std::string_view text = file.substr(slot * kFormSlotBytes, kFormSlotBytes);
  for (std::size_t i = 0; i < kFormDigits; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return text[kFormDigits] == '\0';
}

inline bool SlotUntouched(std::string_view file, std::size_t slot) {
  if (file.size() < (slot + 1) * kFormSlotBytes) return false;
  return file.substr(slot * kFormSlotBytes, kFormSlotBytes).find_first_not_of('\0') == std::string_view::npos;
}

// The count a slot holds: its nine digits, 0 when never counted, -1 when it
// is in neither form (or the file is too short to hold it).
inline std::int32_t SlotValueOf(std::string_view file, std::size_t slot) {
  if (SlotUntouched(file, slot)) return 0;
  if (!SlotInStandardForm(file, slot)) return -1;
  std::int32_t value = 0;
  for (const char digit : file.substr(slot * kFormSlotBytes, kFormDigits)) value = value * 10 + (digit - '0');
  return value;
}

// A count as answers and slots write it, nine digits with leading zeros:
// the test's own, for the values a loop makes.
inline std::string NineDigits(long value) {
  char text[24];
  std::snprintf(text, sizeof text, "%09ld", value);
  return text;
}

// A file the system made and kept: 4096 bytes; every slot either never
// counted or nine digits, a NUL and six zero bytes.
inline ::testing::AssertionResult InStandardForm(std::string_view file) {
  if (file.size() != kFormFileBytes) {
    return ::testing::AssertionFailure() << "counter file is " << file.size() << " bytes";
  }
  for (std::size_t slot = 0; slot < kFormSlots; ++slot) {
    const std::string_view tail = file.substr(slot * kFormSlotBytes + kFormDigits, kFormSlotBytes - kFormDigits);
    const bool counted = SlotInStandardForm(file, slot) && tail.find_first_not_of('\0') == std::string_view::npos;
    if (!SlotUntouched(file, slot) && !counted) {
      return ::testing::AssertionFailure() << "slot " << slot << " is not in standard form";
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace tolvexap::testing
