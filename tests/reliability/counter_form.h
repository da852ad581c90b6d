// Checks on a counter file as the system leaves it.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "counter/counterfile.h"

namespace tolvexap::reliability {

inline std::int32_t SlotValueOf(std::string_view file, std::size_t slot) {
  if (file.size() < (slot + 1) * kSlotSize) return -1;
  return ReadSlotValue(reinterpret_cast<const std::uint8_t*>(file.data()) + slot * kSlotSize, kSlotSize);
}

// Slot bytes 0..9 hold nine digits and a NUL.
inline bool SlotInStandardForm(std::string_view file, std::size_t slot) {
  if (file.size() < (slot + 1) * kSlotSize) return false;
  const std::string_view text = file.substr(slot * kSlotSize, kSlotSize);
  for (std::size_t i = 0; i < kCounterTextLength; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return text[kCounterTextLength] == '\0';
}

// A file the system made and kept: 4096 bytes; every slot either never
// counted (sixteen zero bytes) or nine digits, a NUL and six zero bytes.
inline ::testing::AssertionResult InStandardForm(std::string_view file) {
  if (file.size() != kCounterFileSize) {
    return ::testing::AssertionFailure() << "counter file is " << file.size() << " bytes";
  }
  for (std::size_t slot = 0; slot < kSlotCount; ++slot) {
    const std::string_view bytes = file.substr(slot * kSlotSize, kSlotSize);
    const bool untouched = bytes.find_first_not_of('\0') == std::string_view::npos;
    const bool counted = SlotInStandardForm(file, slot) &&
                         bytes.substr(kCounterTextLength).find_first_not_of('\0') == std::string_view::npos;
    if (!untouched && !counted) {
      return ::testing::AssertionFailure() << "slot " << slot << " is not in standard form";
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace tolvexap::reliability
