// The counter file: 256 slots of 16 bytes in one 4096-byte file, each slot
// holding its value as "%09u" text and a NUL. UpdateCounter is the only code
// that reads or writes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tolvexap {

class TExclusiveLock;

inline constexpr std::size_t kSlotSize = 16;
inline constexpr std::size_t kSlotCount = 256;
inline constexpr std::size_t kCounterFileSize = kSlotSize * kSlotCount;
inline constexpr std::int32_t kCounterMax = 999999999;
inline constexpr std::size_t kCounterTextLength = 9;
static_assert(kCounterFileSize == 4096);
static_assert(kCounterTextLength + 1 <= kSlotSize);

// Under lock: reads the file, adds one when increment, stores the slot back
// in standard form and writes the whole file. Numbers outside 0..255 select
// counter 0. Returns the nine-digit CounterText; "000000000" on any failure
// and for the request that creates the file. A file that cannot be read is
// not written. Errors reach the error log after the lock is released.
std::string UpdateCounter(TExclusiveLock& lock, bool increment, std::int32_t number);

// The value of one slot read like atol, kept within 0..999999999: a
// negative number reads as 0, a larger one as 999999999.
std::int32_t ReadSlotValue(const std::uint8_t* slot, std::size_t size);

// "%09u" of a value in 0..999999999.
std::string CounterText(std::int32_t value);

}  // namespace tolvexap
