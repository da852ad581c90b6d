/*
 * Turns rows of text characters into an 8-bit bitmap while compiling, so a running program only
 * hands out finished bytes. The art is first checked for shape and alphabet; the builder then
 * writes header, colour table and pixels through one running offset, each part starting where the
 * one before it ended. Static assertions probe single bytes of the result, so a slip in row order
 * or table layout stops the build. The two functions at the end give read-only access to the art
 * and to the finished bitmap, which share no mutable state and need no call order.
 */
#include "counter/digits.h"

#include <cstdint>

namespace tolvexap {
namespace {

// Top row first; see DigitStripArt() for the characters.
constexpr std::array<std::string_view, kDigitStripHeight> kDigitArt = {{
    "................................................................................................................................................................",  // 0
    "................................................................................................................................................................",  // 1
    "................................................................................................................................................................",  // 2
    ".....Wooooo..........WWoo............Wooooo..........Wooooo..............Wo.........WWoooooo.........Wooooo.........WWoooooo.........Wooooo..........WWoooo.....",  // 3
    "....WWoooooo.........Wooo...........Wooooooo........Wooooooo............ooo.........Wooooooo........WWoooooo........Wooooooo........WWoooooo........WWoooooo....",  // 4
    "....Wo....oo.........oooo...........oo....Wo........Wo....Wo...........Wooo.........oo..............Wo....Wo........oo....oo........Wo....oo........Wo....oo....",  // 5
    "....Wo....oo...........oo.................Wo..............Wo..........oo.oo.........Wo..............oo..............oo....Wo........oo....Wo........oo....Wo....",  // 6
    "....Wo....oo...........oo.................Wo..............oo.........Wo..oo.........Woooooo.........oo...................oWo........oo....Wo........oo....Wo....",  // 7
    "....Wo....oo...........oo............WoooWWo..........Woooo.........oo...Wo.........Wooooooo........ooooooo.............Woo..........ooooWo.........oooooWoo....",  // 8
    "....oo....oo...........oo...........Woooooo...........WoooWo.......Woo...Wo...............Wo........Wooooooo............Wo..........WWoooooo.........ooooooo....",  // 9
    "....oo....oo...........oo...........Wo....................Wo.......oooooWWooo.............Wo........Wo....oo...........Woo..........Wo....oo..............oo....",  // 10
    "....oo....Wo...........oo...........Wo....................Wo.......oooooooooo.......Wo....Wo........Wo....Wo...........Wo...........Wo....oo..............oo....",  // 11
    "....oo....Wo...........oo...........Wo..............Wo....Wo.............oo.........Wo....Wo........Wo....Wo...........Wo...........oo....Wo........Wo....Wo....",  // 12
    "....oooooWWo...........oo...........Wooooooo........Wooooooo.............oo.........oooooWWo........oooooWWo...........Wo...........oooooWWo........WooooWWo....",  // 13
    ".....oooooo............oo...........Wooooooo.........oooooo..............Wo..........oooooo..........oooooo............oo............oooooo..........oooooo.....",  // 14
    "................................................................................................................................................................",  // 15
    "................................................................................................................................................................",  // 16
    "................................................................................................................................................................",  // 17
}};

constexpr std::uint8_t kBackground = 0;
constexpr std::uint8_t kStroke = 1;
// Pixels use just the indices 0, 1 and 115; the remaining colour table entries are filled but no
// pixel refers to them. Changing this value means keeping it inside the white range of
// GreyLevelOf.
constexpr std::uint8_t kHighlight = 115;

constexpr bool IsArtCharacter(char c) { return c == '.' || c == 'o' || c == 'W'; }

constexpr std::uint8_t ColourIndexOf(char c) {
  // A character outside the alphabet would silently become background here, which is why
  // ArtIsWellFormed must hold before the art is converted.
  return c == 'o' ? kStroke : c == 'W' ? kHighlight : kBackground;
}

constexpr bool ArtIsWellFormed() {
  for (std::string_view row : kDigitArt) {
    // Also catches a missing row: the array would fill it with an empty view, whose size 0 is not
    // 160. The builder relies on equal rows, since it writes whatever length it finds and 18 x 160
    // must come to exactly 2880 bytes.
    if (row.size() != static_cast<std::size_t>(kDigitStripWidth)) return false;
    for (char c : row) {
      if (!IsArtCharacter(c)) return false;
    }
  }
  return true;
}
static_assert(kDigitArt.size() == kDigitStripHeight);
static_assert(ArtIsWellFormed(), "every row is 160 characters of '.', 'o' and 'W'");

// The strip's colour table: one grey for the strokes, white from 2 to 229
// (the highlight is 115), black elsewhere. Every entry is a grey.
constexpr std::uint8_t GreyLevelOf(int index) {
  if (index == 1) return 198;
  // The highlight's 115 falls in here, so 'W' pixels come out as 255, while 0 and 230 to 255 drop
  // through to black.
  if (index >= 2 && index <= 229) return 255;
  return 0;
}

constexpr std::array<std::uint8_t, kDigitStripDibSize> BuildDigitStripDib() {
  std::array<std::uint8_t, kDigitStripDibSize> strip{};
  const std::span<std::uint8_t> out(strip);
  // A positive height means bottom row first.
  dib::WriteInfoHeader(out.first<dib::kInfoHeaderSize>(),
                       {.width = kDigitStripWidth,
                        .height = kDigitStripHeight,
                        .bit_count = 8,
                        .image_size = std::uint32_t{kDigitStripPixelBytes}});
  // Colour table: RGBQUADs, blue first.
  std::size_t at = dib::kInfoHeaderSize;
  // Runs over the full table, not just the indices in use, because the pixel data must begin at
  // kDigitStripPixelOffset.
  for (std::size_t i = 0; i < dib::kMaxPaletteEntries; ++i) {
    const std::uint8_t grey = GreyLevelOf(static_cast<int>(i));
    out[at++] = grey;  // blue
    out[at++] = grey;  // green
    out[at++] = grey;  // red
    // The fourth byte of an RGBQUAD is reserved and stays zero; it is not an alpha value.
    out[at++] = 0;
  }
  // Pixels, bottom row first.
  for (int row = kDigitStripHeight - 1; row >= 0; --row) {
    // No padding is added after a row, as 160 is already a multiple of 4. Art row 17 lands first,
    // at offset 1064, and row 0 last, ending at byte 3944.
    for (char c : kDigitArt[static_cast<std::size_t>(row)]) out[at++] = ColourIndexOf(c);
  }
  return strip;
}

// Being constexpr, this forces the build to happen in the compiler, where a write past the array
// is an error, and leaves nothing to initialise at start-up.
constexpr std::array<std::uint8_t, kDigitStripDibSize> kDigitStripDib = BuildDigitStripDib();

// Row 3 (from the top), column 5 is the highlight at the top of the glyph 0;
// it is stored as the fourth row from the end.
static_assert(kDigitStripDib[kDigitStripPixelOffset + (kDigitStripHeight - 1 - 3) * kDigitStripWidth + 5] ==
              kHighlight);
static_assert(kDigitStripDib[dib::kInfoHeaderSize + dib::kRgbQuadSize * 1 + 2] == 198, "grey of index 1, red byte");

}  // namespace

const std::array<std::string_view, kDigitStripHeight>& DigitStripArt() { return kDigitArt; }

// The view covers static storage, so it stays valid for the whole run and callers need not copy or
// free it.
std::span<const std::uint8_t> DigitStripDib() { return kDigitStripDib; }

}  // namespace tolvexap
