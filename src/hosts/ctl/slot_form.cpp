/*
 * Sorts the bytes of a counter slot into a form and pairs it with the value the hosts read from
 * them. ReadSlot tests the two standard forms byte by byte, and only when both fail scans the text
 * as atol would, to word what is odd about it. Slot pointers must have kSlotSize readable bytes
 * behind them.
 */
#include "ctl/slot_form.h"

#include <string>
#include <string_view>

#include "ctl/output.h"
#include "classlib/text.h"

namespace tolvexap::ctl {
namespace {

constexpr std::size_t kJudged = kCounterTextLength + 1;  // bytes 0..9

// The slot as the hosts read it: its sixteen bytes, a NUL ending the digits.
TAtolReading ScanSlot(const std::uint8_t* slot) {
  // The bound is one past kCounterMax, so that ReadSlot's test for a magnitude above kCounterMax
  // can be met.
  return ReadLikeAtol(std::string_view(reinterpret_cast<const char*>(slot), kSlotSize), kCounterMax + 1);
}

}  // namespace

SlotReading ReadSlot(const std::uint8_t* slot) {
  const std::int32_t value = ReadSlotValue(slot, kSlotSize);
  bool nine_digits = slot[kCounterTextLength] == 0;
  bool all_zero = true;
  for (std::size_t i = 0; i < kJudged; ++i) {
    // "000000042" and a NUL passes; "42" and NULs fails at byte 2 and ends as odd with value 42.
    if (i < kCounterTextLength) nine_digits = nine_digits && IsDigit(static_cast<char>(slot[i]));
    all_zero = all_zero && slot[i] == 0;
  }
  if (nine_digits) return {SlotForm::kStandard, value, {}};
  if (all_zero) return {SlotForm::kNeverCounted, value, {}};

  const TAtolReading scan = ScanSlot(slot);
  if (!scan.digits) {
    // Ten zero bytes have returned above, so here at least one of bytes 1 to 9 is not zero.
    if (slot[0] == 0) return {SlotForm::kOdd, value, "empty text with stray bytes after its NUL, read as 0"};
    return {SlotForm::kUnreadable, value, "no number at its start, read as 0"};
  }
  if (scan.negative) return {SlotForm::kOdd, value, "negative, read as 0"};
  if (scan.magnitude > kCounterMax) return {SlotForm::kOdd, value, "above 999999999, read as 999999999"};
  return {SlotForm::kOdd, value, "not nine digits and a NUL, read as " + std::to_string(value)};
}

bool IsStandard(SlotForm form) { return form == SlotForm::kStandard || form == SlotForm::kNeverCounted; }

std::string SlotText(const std::uint8_t* slot) {
  const std::string_view bytes(reinterpret_cast<const char*>(slot), kSlotSize);
  std::string text = "\"";
  AppendEscaped(text, bytes.substr(0, bytes.find('\0')));
  return text + "\"";
}

const char* FormName(SlotForm form) {
  switch (form) {
    case SlotForm::kStandard:
      return "standard";
    case SlotForm::kNeverCounted:
      return "never counted";
    case SlotForm::kOdd:
      return "odd";
    case SlotForm::kUnreadable:
      return "unreadable";
  }
  return "?";
}

}  // namespace tolvexap::ctl
