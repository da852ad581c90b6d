// The digit strip DIGIT0_9, pinned once against a reference of its own, and
// the counter bitmap drawn from it, compared pixel for pixel with the strip's
// readable art.
#include "counter/counterbitmap.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "classlib/bitmap.h"
#include "classlib/exceptions.h"
#include "counter/resources.h"
#include "counter/digits.h"
#include "support/tempdir.h"
#include "unit/strip_reference.h"

namespace tolvexap {
namespace {

using testing::kStripGreys;
using testing::TempDataDir;
using Bytes = std::vector<std::uint8_t>;

constexpr int kCell = 16;

// What a character of the art stands for.
std::uint8_t ArtIndex(char c) {
  switch (c) {
    case '.':
      return 0;
    case 'o':
      return 1;
    case 'W':
      return 115;
  }
  ADD_FAILURE() << "unexpected art character " << c;
  return 255;
}

// The pixel of the art at (row, column), top row first.
std::uint8_t ArtPixel(int row, int column) {
  return ArtIndex(DigitStripArt()[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)]);
}

std::uint32_t U32At(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

// The cell a character of a CounterText selects in DIGIT0_9.
int CellFor(const std::string& text, std::size_t position) {
  if (position >= text.size()) return 0;
  const char c = text[position];
  return c >= '0' && c <= '9' ? c - '0' : 0;
}

// Every pixel of a counter bitmap against the art of the cells `text` selects.
void ExpectDrawnFromArt(const TBitmap& bitmap, const std::string& text) {
  ASSERT_EQ(bitmap.Width(), 144);
  ASSERT_EQ(bitmap.Height(), 18);
  ASSERT_EQ(bitmap.GetPixelFormat(), pf8bit);
  int wrong = 0;
  for (int row = 0; row < 18; ++row) {
    for (int i = 0; i < 9; ++i) {
      const int cell = CellFor(text, static_cast<std::size_t>(i));
      for (int k = 0; k < kCell; ++k) {
        const std::uint8_t drawn = bitmap.GetScanLine(row)[i * kCell + k];
        if (drawn != ArtPixel(row, cell * kCell + k) && ++wrong <= 5) {
          ADD_FAILURE() << "text \"" << text << "\" row " << row << " cell " << i << " column " << k;
        }
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

TBitmap& LoadStrip(TBitmap& strip) {
  strip.LoadFromResourceName(HInstance(), kDigitStripName);
  return strip;
}

TEST(DigitStripTest, DibHasTheFixedHeaderColoursAndTheArtBottomUp) {
  const std::span<const std::uint8_t> dib = DigitStripDib();
  ASSERT_EQ(dib.size(), 3944u);
  // offset, expected: size, width, height, planes|bits, compression, image
  // size, resolutions, colours used, important colours.
  const std::uint32_t header[][2] = {{0, 40}, {4, 160},  {8, 18},  {12, 1 | 8 << 16}, {16, 0}, {20, 2880},
                                     {24, 0}, {28, 0}, {32, 0}, {36, 0}};
  for (const auto& field : header) EXPECT_EQ(U32At(dib, field[0]), field[1]) << "offset " << field[0];
  for (const testing::GreyRun& run : kStripGreys) {
    for (std::size_t i = run.first; i <= run.last; ++i) {
      EXPECT_EQ(U32At(dib, 40 + 4 * i), run.grey * 0x010101u) << "colour " << i;  // blue, green, red, 0
    }
  }
  // Row 3, column 5 is the highlight at the top of the glyph 0: the 15th
  // stored row, since rows are stored bottom first.
  EXPECT_EQ(dib[1064 + 14 * 160 + 5], 115);
  EXPECT_EQ(dib[1064 + 14 * 160 + 6], 1);
  for (int row = 0; row < 18; ++row) {
    for (int column = 0; column < 160; ++column) {
      const std::size_t at = 1064 + static_cast<std::size_t>((17 - row) * 160 + column);
      ASSERT_EQ(dib[at], ArtPixel(row, column)) << "row " << row << " column " << column;
    }
  }
}

// The art character of a colour index; '?' for any other index.
char ArtCharacter(std::uint8_t index) { return index == 0 ? '.' : index == 1 ? 'o' : index == 115 ? 'W' : '?'; }

// The strip against a reference kept apart from the art it is drawn from:
// the composition tests below follow the art, so a changed pixel of the art
// shows here or nowhere.
TEST(DigitStripTest, DibMatchesTheReferenceDigestAndGlyphRows) {
  const std::span<const std::uint8_t> dib = DigitStripDib();
  ASSERT_EQ(dib.size(), 3944u);
  EXPECT_EQ(testing::Fnv1a64(dib), testing::kStripDibDigest);
  for (const testing::ReferenceGlyph& glyph : testing::kReferenceGlyphs) {
    for (int row = 0; row < 18; ++row) {
      std::string stored;
      for (int k = 0; k < kCell; ++k) {
        const std::size_t at = 1064 + static_cast<std::size_t>((17 - row) * 160 + glyph.digit * kCell + k);
        stored += ArtCharacter(dib[at]);
      }
      const int glyph_row = row - testing::kGlyphTopRow;
      const std::string_view want = glyph_row >= 0 && glyph_row < 12
                                        ? glyph.rows[static_cast<std::size_t>(glyph_row)]
                                        : testing::kBlankCellRow;
      EXPECT_EQ(stored, want) << "glyph " << glyph.digit << " row " << row;
    }
  }
}

// The art as described: glyphs in rows 3 to 14 of each cell, columns 4 to 11
// except the 1 (5 to 8) and the 4 (3 to 12).
TEST(DigitStripTest, GlyphsFillTheirDescribedPartOfEachCell) {
  for (int d = 0; d < 10; ++d) {
    int top = 99, bottom = -1, left = 99, right = -1;
    for (int row = 0; row < 18; ++row) {
      for (int k = 0; k < kCell; ++k) {
        if (ArtPixel(row, d * kCell + k) == 0) continue;
        top = std::min(top, row);
        bottom = std::max(bottom, row);
        left = std::min(left, k);
        right = std::max(right, k);
      }
    }
    const int want_left = d == 1 ? 5 : d == 4 ? 3 : 4;
    const int want_right = d == 1 ? 8 : d == 4 ? 12 : 11;
    EXPECT_EQ(top, 3) << "glyph " << d;
    EXPECT_EQ(bottom, 14) << "glyph " << d;
    EXPECT_EQ(left, want_left) << "glyph " << d;
    EXPECT_EQ(right, want_right) << "glyph " << d;
  }
}

TEST(ComposeCounterBitmapTest, NineGlyphsWithTheStripsColoursAndOnlyItsThreeIndices) {
  TBitmap strip;
  LoadStrip(strip);
  for (const std::string text : {"000000042", "999999999", "123456789"}) {
    TBitmap bitmap;
    ComposeCounterBitmap(bitmap, strip, text);
    ExpectDrawnFromArt(bitmap, text);
    EXPECT_EQ(bitmap.ColorTable(), strip.ColorTable()) << text;
    EXPECT_FALSE(bitmap.Transparent());
    std::set<int> used;
    for (int row = 0; row < bitmap.Height(); ++row) {
      for (int column = 0; column < bitmap.Width(); ++column) used.insert(bitmap.GetScanLine(row)[column]);
    }
    EXPECT_EQ(used, (std::set<int>{0, 1, 115})) << text;
  }
}

TEST(ComposeCounterBitmapTest, ShortTextsAndNonDigitsSelectCellZero) {
  TBitmap strip;
  LoadStrip(strip);
  const std::string texts[] = {"", "42", "12345678", "/:;a9Z 0-", std::string("\x80\xff\x7f" "5\0" "123", 8)};
  for (const std::string& text : texts) {
    TBitmap bitmap;
    ComposeCounterBitmap(bitmap, strip, text);
    ExpectDrawnFromArt(bitmap, text);
  }
}

// A strip 25 pixels wide has cells of 2; the source column of a character
// may reach W - w = 23 but not beyond.
TEST(ComposeCounterBitmapTest, CellWidthDropsTheRemainderAndColumnsStopAtWidthLessCell) {
  TBitmap strip;
  strip.SetWidth(25);
  strip.SetHeight(3);
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 25; ++column) {
      strip.GetScanLine(row)[column] = static_cast<std::uint8_t>(column + 100 * row);
    }
  }
  strip.ColorTable()[7] = 0x123456;
  TBitmap bitmap;
  ComposeCounterBitmap(bitmap, strip, "90:;<0123");
  ASSERT_EQ(bitmap.Width(), 18);
  ASSERT_EQ(bitmap.Height(), 3);
  EXPECT_EQ(bitmap.ColorTable()[7], 0x123456u);
  const int first_columns[] = {18, 0, 20, 22, 0, 0, 2, 4, 6};
  for (int row = 0; row < 3; ++row) {
    for (int i = 0; i < 9; ++i) {
      for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(bitmap.GetScanLine(row)[2 * i + k], first_columns[i] + k + 100 * row)
            << "row " << row << " cell " << i;
      }
    }
  }
}

TEST(ComposeCounterBitmapTest, StripOfAnotherPixelFormatIsRefused) {
  TBitmap strip;
  strip.SetPixelFormat(pf32bit);
  strip.SetWidth(160);
  strip.SetHeight(18);
  TBitmap bitmap;
  EXPECT_THROW(ComposeCounterBitmap(bitmap, strip, "000000042"), EInvalidGraphic);
  EXPECT_EQ(bitmap.Width(), 0);
  EXPECT_EQ(bitmap.Height(), 0);
}

// --- DrawCounterBitmap: counting on a real counter file -------------------

class DrawCounterBitmapTest : public ::testing::Test {
 protected:
  // A counter file whose slot `slot` holds `value`, the others 0.
  void StoreCounter(std::size_t slot, unsigned value) {
    Bytes file(4096, 0);
    for (std::size_t s = 0; s < 256; ++s) std::snprintf(reinterpret_cast<char*>(&file[16 * s]), 16, "%09u", 0u);
    std::snprintf(reinterpret_cast<char*>(&file[16 * slot]), 16, "%09u", value);
    dir_.Write("cntfile", file);
  }
  std::string StoredCounter(std::size_t slot) const {
    const Bytes file = dir_.Read("cntfile");
    if (file.size() < 16 * slot + 9) return "(no file)";
    return std::string(file.begin() + static_cast<std::ptrdiff_t>(16 * slot),
                       file.begin() + static_cast<std::ptrdiff_t>(16 * slot + 9));
  }

  TempDataDir dir_;
};

TEST_F(DrawCounterBitmapTest, CountsThenDrawsTheNewValue) {
  struct Case {
    std::int32_t number;
    std::size_t slot;
    unsigned before;
    const char* after;
  };
  const Case cases[] = {
      {5, 5, 41, "000000042"},
      {255, 255, 999999998, "999999999"},
      {300, 0, 7, "000000008"},  // outside 0..255: counter 0
      {-1, 0, 0, "000000001"},
  };
  for (const Case& c : cases) {
    StoreCounter(c.slot, c.before);
    TBitmap bitmap;
    EXPECT_EQ(DrawCounterBitmap(bitmap, true, c.number), c.after) << c.number;
    EXPECT_EQ(StoredCounter(c.slot), c.after) << c.number;
    ExpectDrawnFromArt(bitmap, c.after);
  }
}

TEST_F(DrawCounterBitmapTest, WithoutACounterFileDrawsNineZeros) {
  TBitmap bitmap;
  EXPECT_EQ(DrawCounterBitmap(bitmap, true, 3), "000000000");
  ExpectDrawnFromArt(bitmap, "000000000");
}

TEST_F(DrawCounterBitmapTest, MissingStripRaisesAfterCountingAndLeavesTheTarget) {
  StoreCounter(9, 41);
  const TModuleInstance no_resources{};
  TBitmap bitmap;
  EXPECT_THROW(DrawCounterBitmap(bitmap, true, 9, &no_resources), EResNotFound);
  EXPECT_EQ(StoredCounter(9), "000000042");
  EXPECT_EQ(bitmap.Width(), 0);
  EXPECT_EQ(bitmap.Height(), 0);
  EXPECT_EQ(bitmap.GetPixelFormat(), pf8bit);
  EXPECT_EQ(bitmap.ColorTable()[1], 0u);
}

}  // namespace
}  // namespace tolvexap
