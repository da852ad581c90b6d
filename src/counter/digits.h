// The digit strip DIGIT0_9: the glyphs 0 to 9 side by side, each in a cell of
// 16 x 18 pixels, kept in source as readable pixel rows and turned into the
// module's bitmap resource (a DIB without file header) at compile time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "classlib/dibformat.h"

namespace tolvexap {

inline constexpr int kDigitStripWidth = 160;
inline constexpr int kDigitStripHeight = 18;
inline constexpr int kDigitCellWidth = kDigitStripWidth / 10;

// BITMAPINFOHEADER, a full colour table, 18 rows of 160 indices.
inline constexpr std::size_t kDigitStripPixelOffset = dib::kPixelOffset8Bit;
inline constexpr std::size_t kDigitStripPixelBytes = std::size_t{kDigitStripWidth} * kDigitStripHeight;
inline constexpr std::size_t kDigitStripDibSize = kDigitStripPixelOffset + kDigitStripPixelBytes;
static_assert(kDigitStripPixelBytes == 2880);
static_assert(kDigitStripDibSize == 3944);
static_assert(kDigitStripWidth % 4 == 0, "rows are stored without padding");

// The pixel art, top row first, one character per pixel: '.' is colour
// index 0 (background), 'o' is 1 (grey stroke), 'W' is 115 (white highlight).
// Cell d is characters 16*d to 16*d+15 of every row.
const std::array<std::string_view, kDigitStripHeight>& DigitStripArt();

// The DIB of the strip: header, colour table, rows bottom row first.
std::span<const std::uint8_t> DigitStripDib();

}  // namespace tolvexap
