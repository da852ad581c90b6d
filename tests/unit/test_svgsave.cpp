// SaveBitmapAsSvg, checked by reading its output back as XML and painting
// it onto a pixel grid, which must be the bitmap's colours pixel for pixel.
#include "counter/svgsave.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "classlib/bitmap.h"
#include "classlib/streams.h"
#include "counter/counterbitmap.h"
#include "counter/resources.h"
#include "unit/svg_raster.h"

namespace tolvexap {
namespace {

using testing::kUnpainted;
using testing::Raster;
using testing::XmlElement;
using testing::XmlReader;

void CounterBitmap(TBitmap& target, const std::string& text) {
  TBitmap strip;
  strip.LoadFromResourceName(HInstance(), kDigitStripName);
  ComposeCounterBitmap(target, strip, text);
}

std::string SvgText(const TBitmap& bitmap) {
  TMemoryStream stream;
  EXPECT_EQ(SaveBitmapAsSvg(bitmap, stream), 0);
  return std::string(reinterpret_cast<const char*>(stream.Memory()), stream.MemorySize());
}

// What the bitmap shows, as the SVG must paint it: 0xRRGGBB per pixel, or
// kUnpainted for index 0 of a transparent 8-bit bitmap.
Raster Expected(const TBitmap& bitmap) {
  Raster raster;
  raster.width = bitmap.Width();
  raster.height = bitmap.Height();
  for (int y = 0; y < bitmap.Height(); ++y) {
    const std::uint8_t* row = bitmap.GetScanLine(y);
    for (int x = 0; x < bitmap.Width(); ++x) {
      const auto at = static_cast<std::size_t>(x);
      if (bitmap.GetPixelFormat() == pf8bit) {
        const std::uint32_t entry = bitmap.ColorTable()[row[at]];  // 0x00BBGGRR
        const auto rgb = static_cast<std::int32_t>((entry & 0xFF) << 16 | (entry & 0xFF00) | (entry >> 16 & 0xFF));
        raster.pixels.push_back(row[at] == 0 && bitmap.Transparent() ? kUnpainted : rgb);
      } else {
        raster.pixels.push_back(row[4 * at + 2] << 16 | row[4 * at + 1] << 8 | row[4 * at]);
      }
    }
  }
  return raster;
}

// The painted grid against the expected one; names the first few pixels
// that differ.
void ExpectSamePixels(const Raster& painted, const Raster& expected, const std::string& what) {
  ASSERT_EQ(painted.width, expected.width) << what;
  ASSERT_EQ(painted.height, expected.height) << what;
  int wrong = 0;
  for (int y = 0; y < expected.height; ++y) {
    for (int x = 0; x < expected.width; ++x) {
      if (painted.At(x, y) != expected.At(x, y) && ++wrong <= 5) {
        ADD_FAILURE() << what << ": pixel (" << x << ", " << y << ") painted " << std::hex << painted.At(x, y)
                      << ", the bitmap has " << expected.At(x, y);
      }
    }
  }
  EXPECT_EQ(wrong, 0) << what;
}

TEST(SaveBitmapAsSvgTest, CounterBitmapsComeBackPixelForPixelInTheStripColours) {
  // Every glyph, runs that meet at cell borders, and a short text with a
  // character that is not a digit.
  for (const std::string text : {"000000000", "123456789", "987654321", "000012345", "999999999", "0a9"}) {
    SCOPED_TRACE(text);
    TBitmap bitmap;
    CounterBitmap(bitmap, text);
    const std::string svg = SvgText(bitmap);
    const XmlElement root = XmlReader::Parse(svg);

    EXPECT_EQ(root.name, "svg");
    EXPECT_EQ(root.Attribute("xmlns"), "http://www.w3.org/2000/svg");
    EXPECT_EQ(root.Attribute("width"), "144");
    EXPECT_EQ(root.Attribute("height"), "18");
    EXPECT_EQ(root.Attribute("viewBox"), "0 0 144 18");
    EXPECT_EQ(root.Attribute("shape-rendering"), "crispEdges");
    ExpectSamePixels(testing::Rasterise(root), Expected(bitmap), text);

    // Small: one element per colour (black, grey, white), not one per
    // pixel or run, and a fraction of a rect per pixel.
    EXPECT_LE(root.children.size(), 3u);
    EXPECT_LT(svg.size(), 6000u);
  }
}

TEST(SaveBitmapAsSvgTest, TransparentIndexZeroIsLeftUnpaintedAndOtherIndicesKeepTheirColour) {
  // Index 3 has index 0's colour but is opaque; index 7 is red, 9 blue.
  const char* const rows[] = {"0370", "7770", "0093", "9900", "0000"};
  TBitmap bitmap;
  bitmap.SetWidth(4);
  bitmap.SetHeight(5);
  bitmap.ColorTable()[0] = 0x123456;
  bitmap.ColorTable()[3] = 0x123456;
  bitmap.ColorTable()[7] = 0x0000FF;
  bitmap.ColorTable()[9] = 0xFF0000;
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 4; ++x) bitmap.GetScanLine(y)[x] = static_cast<std::uint8_t>(rows[y][x] - '0');
  }
  for (const bool transparent : {true, false}) {
    SCOPED_TRACE(transparent ? "transparent" : "opaque");
    bitmap.SetTransparent(transparent);
    const Raster expected = Expected(bitmap);
    ASSERT_EQ(expected.At(0, 0), transparent ? kUnpainted : 0x563412);
    ASSERT_EQ(expected.At(1, 0), 0x563412);
    ASSERT_EQ(expected.At(2, 0), 0xFF0000);
    ExpectSamePixels(testing::Rasterise(XmlReader::Parse(SvgText(bitmap))), expected, "indexed");
  }
}

TEST(SaveBitmapAsSvgTest, ThirtyTwoBitPixelsKeepTheirColours) {
  // Blocks of a few colours with noise in them: runs, columns that repeat,
  // columns that change width, single pixels.
  TBitmap bitmap;
  bitmap.SetPixelFormat(pf32bit);
  bitmap.SetWidth(23);
  bitmap.SetHeight(9);
  std::uint32_t seed = 12345;
  for (int y = 0; y < 9; ++y) {
    std::uint8_t* row = bitmap.GetScanLine(y);
    for (int x = 0; x < 23; ++x) {
      seed = seed * 1103515245u + 12345u;
      const int shade = (seed >> 16) % 7 == 0 ? static_cast<int>(seed >> 8 & 3) : (x / 5 + y / 3) % 3;
      row[4 * x] = static_cast<std::uint8_t>(40 * shade);        // blue
      row[4 * x + 1] = static_cast<std::uint8_t>(255 - 60 * shade);  // green
      row[4 * x + 2] = static_cast<std::uint8_t>(7 + shade);     // red
      row[4 * x + 3] = 0xAB;                                     // unused
    }
  }
  ExpectSamePixels(testing::Rasterise(XmlReader::Parse(SvgText(bitmap))), Expected(bitmap), "32-bit");
}

class ShortStream : public TMemoryStream {
 public:
  std::int64_t Write(const void* buffer, std::int64_t count) override {
    return TMemoryStream::Write(buffer, count > 100 ? 100 : count);
  }
};

class ThrowingStream : public TMemoryStream {
 public:
  std::int64_t Write(const void*, std::int64_t) override { throw std::runtime_error("disk on fire"); }
};

TEST(SaveBitmapAsSvgTest, RefusedBitmapsAndFailedWritesAreMinusOne) {
  struct Case {
    const char* what;
    TPixelFormat format;
    int width;
    int height;
  };
  const Case cases[] = {
      {"1-bit", pf1bit, 8, 2},          {"24-bit", pf24bit, 4, 2},          {"device", pfDevice, 4, 2},
      {"zero width", pf8bit, 0, 18},    {"zero height", pf8bit, 144, 0},    {"zero width 32", pf32bit, 0, 3},
  };
  for (const Case& c : cases) {
    TBitmap bitmap;
    bitmap.SetPixelFormat(c.format);
    bitmap.SetWidth(c.width);
    bitmap.SetHeight(c.height);
    TMemoryStream stream;
    stream.Write("abc", 3);
    EXPECT_EQ(SaveBitmapAsSvg(bitmap, stream), -1) << c.what;
    EXPECT_EQ(stream.MemorySize(), 3u) << c.what;
  }

  TBitmap bitmap;
  CounterBitmap(bitmap, "000000042");
  ShortStream short_stream;
  EXPECT_EQ(SaveBitmapAsSvg(bitmap, short_stream), -1);
  ThrowingStream throwing;
  EXPECT_EQ(SaveBitmapAsSvg(bitmap, throwing), -1);
}

TEST(SaveBitmapAsSvgTest, WritesAtTheCurrentPositionAndRepeatsItselfExactly) {
  TBitmap bitmap;
  CounterBitmap(bitmap, "123456789");
  const std::string reference = SvgText(bitmap);

  TMemoryStream stream;
  stream.Write("0123456789", 10);
  stream.SetPosition(4);
  ASSERT_EQ(SaveBitmapAsSvg(bitmap, stream), 0);
  const std::string written(reinterpret_cast<const char*>(stream.Memory()), stream.MemorySize());
  EXPECT_EQ(written, "0123" + reference);
  EXPECT_EQ(stream.Position(), static_cast<std::int64_t>(written.size()));
}

// The reader itself must refuse what a browser would refuse, or the tests
// above prove nothing about well-formedness.
TEST(SvgReaderTest, RefusesDocumentsThatAreNotWellFormed) {
  const char* const broken[] = {
      "<svg><rect/>",                       // not closed
      "<svg><rect></svg>",                  // end tag mismatch
      "<svg width=144/>",                   // unquoted value
      "<svg a=\"1\" a=\"2\"/>",             // attribute twice
      "<svg a=\"1\"b=\"2\"/>",              // no space between attributes
      "<svg/><svg/>",                       // two roots
      "<svg a=\"&nbsp;\"/>",                // entity XML does not define
      "<svg a=\"<\"/>",                     // '<' in a value
  };
  for (const char* text : broken) {
    EXPECT_THROW(XmlReader::Parse(text), std::runtime_error) << text;
  }
  EXPECT_EQ(XmlReader::Parse("<svg a='&lt;&amp;'>\n <g/> </svg>\n").Attribute("a"), "<&");
}

}  // namespace
}  // namespace tolvexap
