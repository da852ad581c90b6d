// The counter bitmap: the nine characters of a CounterText drawn with the
// glyphs of the digit strip DIGIT0_9.
#pragma once

#include <cstdint>
#include <string>

#include "counter/resources.h"

namespace tolvexap {

class TBitmap;

inline constexpr const char* kDigitStripName = "DIGIT0_9";

// Counts the visit through the store in use, then draws the CounterText
// into target. Raises when the strip cannot be loaded, after
// counting; target is then left as it was.
std::string DrawCounterBitmap(TBitmap& target, bool increment, std::int32_t number);
// The same with the strip taken from another module's resources: the seam
// for tests of a missing strip.
std::string DrawCounterBitmap(TBitmap& target, bool increment, std::int32_t number, HINSTANCE instance);

// Draws text into target with the instance's strip (no counting); the
// built-in strip is parsed once per process, another module's on each call.
// Raises when the strip cannot be loaded; target is then left as it was.
void DrawCounterText(TBitmap& target, const std::string& text);
void DrawCounterText(TBitmap& target, const std::string& text, HINSTANCE instance);

// Draws text into target from strip (no counting): the drawing half. Cell i
// is the strip's cell (text[i] - '0'), or cell 0 where that would not lie
// within the strip, and for the characters missing from a short text: with
// DIGIT0_9 every character but a digit selects the glyph 0. Raises
// EInvalidGraphic, target untouched, for a strip that is not 8 bits per pixel.
void ComposeCounterBitmap(TBitmap& target, const TBitmap& strip, const std::string& text);

}  // namespace tolvexap
