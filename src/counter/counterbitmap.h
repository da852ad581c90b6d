// The counter bitmap: the nine characters of a CounterText drawn with the
// glyphs of the digit strip DIGIT0_9.
#pragma once

#include <cstdint>
#include <string>

#include "classlib/resources.h"

namespace tolvexap {

class TBitmap;

inline constexpr const char* kDigitStripName = "DIGIT0_9";

// Counts the visit (UpdateCounter under its own lock), then draws the
// CounterText into target. Raises when the strip cannot be loaded, after
// counting; target is then left as it was.
std::string DrawCounterBitmap(TBitmap& target, bool increment, std::int32_t number);
// The same with the strip taken from another module's resources: the seam
// for tests of a missing strip.
std::string DrawCounterBitmap(TBitmap& target, bool increment, std::int32_t number, HINSTANCE instance);

// Draws text into target from strip (no counting): the drawing half.
// Characters other than 0 to 9, and those missing from a short text, select
// cell 0. Raises EInvalidGraphic, target untouched, for a strip that is not
// 8 bits per pixel.
void ComposeCounterBitmap(TBitmap& target, const TBitmap& strip, const std::string& text);

}  // namespace tolvexap
