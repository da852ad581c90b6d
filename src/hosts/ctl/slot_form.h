// The form of a counter slot, for check and repair. Only bytes 0..9 are
// judged: bytes 10..15 are never written by a hit and may hold anything.
//   standard:      nine digits and a NUL, as every hit leaves a slot; or ten
//                  zero bytes, a slot never counted (a new file is all zero)
//   odd:           anything else that starts with a number as the hosts
//                  read it (white space, a sign, fewer or more digits, no
//                  NUL): it keeps its value when rewritten in standard form
//   unreadable:    text that starts with no number; the hosts read it as 0
#pragma once

#include <cstdint>
#include <string>

#include "counter/counterfile.h"

namespace tolvexap::ctl {

enum class SlotForm { kStandard, kNeverCounted, kOdd, kUnreadable };

struct SlotReading {
  SlotForm form;
  std::int32_t value;  // as the hosts read it
  std::string why;     // for odd and unreadable: what is not standard
};

SlotReading ReadSlot(const std::uint8_t* slot);

bool IsStandard(SlotForm form);

// The slot's text up to its first NUL (all 16 bytes without one), quoted
// with anything but printable ASCII escaped.
std::string SlotText(const std::uint8_t* slot);

// "standard", "never counted", "odd", "unreadable".
const char* FormName(SlotForm form);

}  // namespace tolvexap::ctl
