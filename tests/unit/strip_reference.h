// The digit strip DIGIT0_9 as it must come out, written down apart from the
// art and the code that build it: its colour table as runs of literal greys,
// two glyphs row by row, and a digest of the whole DIB.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tolvexap::testing {

// Colour-table entries first..last are the grey (equal red, green, blue).
struct GreyRun {
  std::size_t first;
  std::size_t last;
  std::uint8_t grey;
};
inline constexpr GreyRun kStripGreys[] = {
    {0, 0, 0},      // background: black
    {1, 1, 198},    // strokes: C6C6C6
    {2, 229, 255},  // white, the highlight 115 among them
    {230, 255, 0},  // black
};

constexpr bool GreyRunsCoverTheTable() {
  std::size_t next = 0;
  for (const GreyRun& run : kStripGreys) {
    if (run.first != next || run.last < run.first) return false;
    next = run.last + 1;
  }
  return next == 256;
}
static_assert(GreyRunsCoverTheTable());

// FNV-1a, 64 bits.
inline std::uint64_t Fnv1a64(std::span<const std::uint8_t> bytes) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (const std::uint8_t b : bytes) {
    hash ^= b;
    hash *= 0x100000001b3u;
  }
  return hash;
}

// Fnv1a64 of the 3,944-byte DIB, computed by a separate script from the
// strip's layout (header fields, the runs above, the pixel rows, bottom
// row first) rather than from this code base's output.
inline constexpr std::uint64_t kStripDibDigest = 0xe11ede0e755fcf88u;

// Rows 3 to 14 of a cell, '.' background, 'o' stroke, 'W' highlight; the
// other rows of every cell are background.
struct ReferenceGlyph {
  int digit;
  std::array<std::string_view, 12> rows;
};
inline constexpr ReferenceGlyph kReferenceGlyphs[] = {
    {4,
     {{
         ".........Wo.....",
         "........ooo.....",
         ".......Wooo.....",
         "......oo.oo.....",
         ".....Wo..oo.....",
         "....oo...Wo.....",
         "...Woo...Wo.....",
         "...oooooWWooo...",
         "...oooooooooo...",
         ".........oo.....",
         ".........oo.....",
         ".........Wo.....",
     }}},
    {9,
     {{
         ".....WWoooo.....",
         "....WWoooooo....",
         "....Wo....oo....",
         "....oo....Wo....",
         "....oo....Wo....",
         "....oooooWoo....",
         ".....ooooooo....",
         "..........oo....",
         "..........oo....",
         "....Wo....Wo....",
         "....WooooWWo....",
         ".....oooooo.....",
     }}},
};
inline constexpr int kGlyphTopRow = 3;
inline constexpr std::string_view kBlankCellRow = "................";

}  // namespace tolvexap::testing
