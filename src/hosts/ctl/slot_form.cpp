#include "ctl/slot_form.h"

#include <cstdio>
#include <string>

namespace tolvexap::ctl {
namespace {

constexpr std::size_t kJudged = kCounterTextLength + 1;  // bytes 0..9

bool IsCSpace(std::uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(std::uint8_t c) { return c >= '0' && c <= '9'; }

// What reading the slot as the hosts do meets on its way.
struct Scan {
  bool number = false;  // a digit after the white space and sign
  bool negative = false;
  bool above_ceiling = false;
};

Scan ScanSlot(const std::uint8_t* slot) {
  Scan scan;
  std::size_t at = 0;
  while (at < kSlotSize && IsCSpace(slot[at])) ++at;
  if (at < kSlotSize && (slot[at] == '+' || slot[at] == '-')) scan.negative = slot[at++] == '-';
  std::int64_t magnitude = 0;
  for (; at < kSlotSize && IsDigit(slot[at]); ++at) {
    scan.number = true;
    magnitude = magnitude * 10 + (slot[at] - '0');
    if (magnitude > kCounterMax) scan.above_ceiling = true;
    if (magnitude > kCounterMax) magnitude = kCounterMax + 1;
  }
  return scan;
}

}  // namespace

SlotReading ReadSlot(const std::uint8_t* slot) {
  const std::int32_t value = ReadSlotValue(slot, kSlotSize);
  bool nine_digits = slot[kCounterTextLength] == 0;
  bool all_zero = true;
  for (std::size_t i = 0; i < kJudged; ++i) {
    if (i < kCounterTextLength) nine_digits = nine_digits && IsDigit(slot[i]);
    all_zero = all_zero && slot[i] == 0;
  }
  if (nine_digits) return {SlotForm::kStandard, value, {}};
  if (all_zero) return {SlotForm::kNeverCounted, value, {}};

  const Scan scan = ScanSlot(slot);
  if (!scan.number) {
    if (slot[0] == 0) return {SlotForm::kOdd, value, "empty text with stray bytes after its NUL, read as 0"};
    return {SlotForm::kUnreadable, value, "no number at its start, read as 0"};
  }
  if (scan.negative) return {SlotForm::kOdd, value, "negative, read as 0"};
  if (scan.above_ceiling) return {SlotForm::kOdd, value, "above 999999999, read as 999999999"};
  return {SlotForm::kOdd, value, "not nine digits and a NUL, read as " + std::to_string(value)};
}

bool IsStandard(SlotForm form) { return form == SlotForm::kStandard || form == SlotForm::kNeverCounted; }

std::string SlotText(const std::uint8_t* slot) {
  std::string text = "\"";
  for (std::size_t i = 0; i < kSlotSize && slot[i] != 0; ++i) {
    const std::uint8_t c = slot[i];
    if (c == '"' || c == '\\') {
      text += '\\';
      text += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      text += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      text += escaped;
    }
  }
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
