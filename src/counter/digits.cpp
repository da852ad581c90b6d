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
constexpr std::uint8_t kHighlight = 115;

constexpr bool IsArtCharacter(char c) { return c == '.' || c == 'o' || c == 'W'; }

constexpr std::uint8_t ColourIndexOf(char c) {
  return c == 'o' ? kStroke : c == 'W' ? kHighlight : kBackground;
}

constexpr bool ArtIsWellFormed() {
  for (std::string_view row : kDigitArt) {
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
  if (index >= 2 && index <= 229) return 255;
  return 0;
}

class DibWriter {
 public:
  constexpr explicit DibWriter(std::array<std::uint8_t, kDigitStripDibSize>& out) : out_(out) {}
  constexpr void U8(std::uint8_t value) { out_[at_++] = value; }
  constexpr void U16(std::uint16_t value) {
    U8(static_cast<std::uint8_t>(value));
    U8(static_cast<std::uint8_t>(value >> 8));
  }
  constexpr void U32(std::uint32_t value) {
    U16(static_cast<std::uint16_t>(value));
    U16(static_cast<std::uint16_t>(value >> 16));
  }
  constexpr std::size_t Offset() const { return at_; }

 private:
  std::array<std::uint8_t, kDigitStripDibSize>& out_;
  std::size_t at_ = 0;
};

constexpr std::array<std::uint8_t, kDigitStripDibSize> BuildDigitStripDib() {
  std::array<std::uint8_t, kDigitStripDibSize> dib{};
  DibWriter out(dib);
  // BITMAPINFOHEADER; a positive height means bottom row first.
  out.U32(40);                                     // header size
  out.U32(kDigitStripWidth);                       // width
  out.U32(kDigitStripHeight);                      // height
  out.U16(1);                                      // planes
  out.U16(8);                                      // bits per pixel
  out.U32(0);                                      // compression: none
  out.U32(std::uint32_t{kDigitStripPixelBytes});   // size of the pixel data
  out.U32(0);                                      // horizontal resolution
  out.U32(0);                                      // vertical resolution
  out.U32(0);                                      // colours used: all 256
  out.U32(0);                                      // important colours
  // Colour table: RGBQUADs, blue first.
  for (int i = 0; i < 256; ++i) {
    const std::uint8_t grey = GreyLevelOf(i);
    out.U8(grey);  // blue
    out.U8(grey);  // green
    out.U8(grey);  // red
    out.U8(0);
  }
  // Pixels, bottom row first.
  for (int row = kDigitStripHeight - 1; row >= 0; --row) {
    for (char c : kDigitArt[static_cast<std::size_t>(row)]) out.U8(ColourIndexOf(c));
  }
  return dib;
}

constexpr std::array<std::uint8_t, kDigitStripDibSize> kDigitStripDib = BuildDigitStripDib();

// Row 3 (from the top), column 5 is the highlight at the top of the glyph 0;
// it is stored as the fourth row from the end.
static_assert(kDigitStripDib[kDigitStripPixelOffset + (kDigitStripHeight - 1 - 3) * kDigitStripWidth + 5] ==
              kHighlight);
static_assert(kDigitStripDib[40 + 4 * 1 + 2] == 198, "grey of index 1, red byte");

}  // namespace

const std::array<std::string_view, kDigitStripHeight>& DigitStripArt() { return kDigitArt; }

std::span<const std::uint8_t> DigitStripDib() { return kDigitStripDib; }

}  // namespace tolvexap
