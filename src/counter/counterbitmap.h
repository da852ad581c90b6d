// The counter bitmap: the nine characters of a CounterText drawn with the
// glyphs of the digit strip DIGIT0_9.
#pragma once

#include <cstdint>
#include <string>

namespace tolvexap {

class TBitmap;

inline constexpr const char* kDigitStripName = "DIGIT0_9";

// Counts the visit (UpdateCounter under its own lock), then draws the
// CounterText into target. Raises when the strip cannot be loaded, after
// counting; target is then left as it was.
std::string DrawCounterBitmap(TBitmap& target, bool increment, std::int32_t number);

// Draws text into target from strip (no counting): the drawing half.
void ComposeCounterBitmap(TBitmap& target, const TBitmap& strip, const std::string& text);

}  // namespace tolvexap
