// The counter images, byte for byte, against the code that made them before
// the drawing and the encoders were tuned: the strip loaded anew and copied
// whole before being cut, every PNG row copied out of the bitmap, the SVG
// built from maps and string temporaries. A wide sample of counter values
// and the other inputs the encoders take.
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "classlib/bitmap.h"
#include "classlib/streams.h"
#include "counter/counterbitmap.h"
#include "counter/counterfile.h"
#include "counter/pngsave.h"
#include "counter/resources.h"
#include "counter/svgsave.h"

namespace tolvexap {
namespace {

using Bytes = std::vector<std::uint8_t>;

namespace reference {

void ComposeCounterBitmap(TBitmap& target, const TBitmap& strip, const std::string& text) {
  const int strip_width = strip.Width();
  const int cell_width = strip_width / 10;
  target.Assign(strip);
  target.SetWidth(9 * cell_width);
  for (int i = 0; i < 9; ++i) {
    const std::size_t position = static_cast<std::size_t>(i);
    const int c = position < text.size() ? static_cast<std::int8_t>(text[position]) : '0';
    std::int64_t x = std::int64_t{c - '0'} * cell_width;
    if (x < 0 || x > strip_width - cell_width) x = 0;
    for (int row = 0; row < strip.Height(); ++row) {
      std::memcpy(target.GetScanLine(row) + i * cell_width, strip.GetScanLine(row) + x,
                  static_cast<std::size_t>(cell_width));
    }
  }
}

void DrawCounterText(TBitmap& target, const std::string& text) {
  TBitmap strip;
  strip.LoadFromResourceName(HInstance(), kDigitStripName);
  reference::ComposeCounterBitmap(target, strip, text);
}

void WriteData(png_structp png, png_bytep data, png_size_t length) {
  static_cast<TStream*>(png_get_io_ptr(png))->Write(data, static_cast<std::int64_t>(length));
}
void FlushData(png_structp) {}

// The same libpng calls over rows copied out of the bitmap.
int EncodePng(TStream* stream, png_uint_32 width, png_uint_32 height, int color_type, png_bytepp rows,
              png_const_colorp palette, bool transparent) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return -1;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return -1;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return -1;
  }
  png_set_write_fn(png, stream, WriteData, FlushData);
  png_set_IHDR(png, info, width, height, 8, color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (color_type == PNG_COLOR_TYPE_PALETTE) {
    png_set_packing(png);
    png_set_PLTE(png, info, palette, 256);
    if (transparent) {
      png_byte alpha[1] = {0};
      png_set_tRNS(png, info, alpha, 1, nullptr);
    }
  }
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return 0;
}

int SaveBitmapAsPng(const TBitmap& bitmap, TStream& stream) {
  const bool indexed = bitmap.GetPixelFormat() == pf8bit;
  const auto width = static_cast<std::size_t>(bitmap.Width());
  const auto height = static_cast<std::size_t>(bitmap.Height());
  const std::size_t row_size = indexed ? (width + 3) / 4 * 4 : width * 3;
  std::vector<png_byte> pixels(row_size * height);
  std::vector<png_bytep> rows(height);
  for (std::size_t r = 0; r < height; ++r) {
    png_bytep out = pixels.data() + r * row_size;
    const std::uint8_t* in = bitmap.GetScanLine(static_cast<int>(r));
    rows[r] = out;
    if (indexed) {
      std::memcpy(out, in, width);
      continue;
    }
    for (std::size_t j = 0; j < width; ++j) {
      out[3 * j] = in[4 * j + 2];
      out[3 * j + 1] = in[4 * j + 1];
      out[3 * j + 2] = in[4 * j];
    }
  }
  png_color palette[256] = {};
  for (int i = 0; i < 256; ++i) {
    const std::uint32_t entry = bitmap.ColorTable()[static_cast<std::size_t>(i)];
    palette[i] = {static_cast<png_byte>(entry), static_cast<png_byte>(entry >> 8), static_cast<png_byte>(entry >> 16)};
  }
  return EncodePng(&stream, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height),
                   indexed ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB, rows.data(), palette,
                   bitmap.Transparent());
}

// A pixel's colour as 0xRRGGBB, or kClear where nothing is painted.
constexpr std::int32_t kClear = -1;

// Axis-aligned blocks of one colour, in user units.
struct Block {
  int x;
  int y;
  int width;
  int height;
  std::int32_t colour;
};

std::vector<std::int32_t> PixelColours(const TBitmap& bitmap) {
  const int width = bitmap.Width();
  const int height = bitmap.Height();
  const bool indexed = bitmap.GetPixelFormat() == pf8bit;
  const auto& table = bitmap.ColorTable();
  std::vector<std::int32_t> colours;
  colours.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  for (int row = 0; row < height; ++row) {
    const std::uint8_t* in = bitmap.GetScanLine(row);
    for (int x = 0; x < width; ++x) {
      const std::size_t at = static_cast<std::size_t>(x);
      if (indexed) {
        const std::uint8_t index = in[at];
        // Table entries are 0x00BBGGRR, red lowest.
        const std::uint32_t entry = table[index];
        const std::uint32_t rgb = ((entry & 0xFFu) << 16) | (entry & 0xFF00u) | ((entry >> 16) & 0xFFu);
        colours.push_back(index == 0 && bitmap.Transparent() ? kClear : static_cast<std::int32_t>(rgb));
      } else {
        // Memory order blue, green, red, x.
        const std::uint32_t rgb = (std::uint32_t{in[4 * at + 2]} << 16) | (std::uint32_t{in[4 * at + 1]} << 8) |
                                  std::uint32_t{in[4 * at]};
        colours.push_back(static_cast<std::int32_t>(rgb));
      }
    }
  }
  return colours;
}

// The colour most pixels have, painted once under everything else; kClear
// when any pixel is clear, since a backdrop would cover it.
std::int32_t BackdropColour(const std::vector<std::int32_t>& colours) {
  std::unordered_map<std::int32_t, std::size_t> tally;
  for (const std::int32_t colour : colours) {
    if (colour == kClear) return kClear;
    ++tally[colour];
  }
  std::int32_t best = kClear;
  std::size_t most = 0;
  for (const auto& [colour, count] : tally) {
    if (count > most || (count == most && colour < best)) {
      best = colour;
      most = count;
    }
  }
  return best;
}

// Runs of one colour along each row, and a run that repeats the one right
// above it (same start, length and colour) lengthens that block downwards:
// the strokes of a glyph are mostly such columns.
std::vector<Block> CoverWithBlocks(const std::vector<std::int32_t>& colours, int width, int height,
                                   std::int32_t backdrop) {
  std::vector<Block> blocks;
  std::map<int, std::size_t> open_above;  // run start -> block ending on the row above
  for (int y = 0; y < height; ++y) {
    const std::int32_t* row = colours.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
    std::map<int, std::size_t> open_here;
    for (int x = 0; x < width;) {
      const std::int32_t colour = row[x];
      int end = x + 1;
      while (end < width && row[end] == colour) ++end;
      if (colour != backdrop && colour != kClear) {
        const auto above = open_above.find(x);
        if (above != open_above.end() && blocks[above->second].width == end - x &&
            blocks[above->second].colour == colour) {
          ++blocks[above->second].height;
          open_here[x] = above->second;
        } else {
          open_here[x] = blocks.size();
          blocks.push_back({x, y, end - x, 1, colour});
        }
      }
      x = end;
    }
    open_above = std::move(open_here);
  }
  return blocks;
}

std::string HexColour(std::int32_t colour) {
  char text[8];
  std::snprintf(text, sizeof text, "#%06x", static_cast<unsigned>(colour));
  return text;
}

// One path per colour, one closed square-cornered subpath per block, the
// colours in the order they first appear.
std::string Paths(const std::vector<Block>& blocks) {
  std::vector<std::int32_t> order;
  std::unordered_map<std::int32_t, std::string> outlines;
  for (const Block& b : blocks) {
    auto [entry, added] = outlines.try_emplace(b.colour);
    if (added) order.push_back(b.colour);
    entry->second += "M" + std::to_string(b.x) + " " + std::to_string(b.y) + "h" + std::to_string(b.width) + "v" +
                     std::to_string(b.height) + "h-" + std::to_string(b.width) + "z";
  }
  std::string paths;
  for (const std::int32_t colour : order) {
    paths += "<path fill=\"" + HexColour(colour) + "\" d=\"" + outlines[colour] + "\"/>\n";
  }
  return paths;
}

std::string FormatSvg(const TBitmap& bitmap) {
  const int width = bitmap.Width();
  const int height = bitmap.Height();
  const std::string w = std::to_string(width);
  const std::string h = std::to_string(height);

  const std::vector<std::int32_t> colours = PixelColours(bitmap);
  const std::int32_t backdrop = BackdropColour(colours);

  // crispEdges: block edges on whole units stay whole device pixels, never
  // blended with their neighbours.
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + w + "\" height=\"" + h +
                    "\" viewBox=\"0 0 " + w + " " + h + "\" shape-rendering=\"crispEdges\">\n";
  if (backdrop != kClear) {
    svg += "<rect width=\"" + w + "\" height=\"" + h + "\" fill=\"" + HexColour(backdrop) + "\"/>\n";
  }
  svg += Paths(CoverWithBlocks(colours, width, height, backdrop));
  svg += "</svg>\n";
  return svg;
}

}  // namespace reference

Bytes Saved(const TBitmap& bitmap, int (*save)(const TBitmap&, TStream&)) {
  TMemoryStream stream;
  EXPECT_EQ(save(bitmap, stream), 0);
  return Bytes(stream.Memory(), stream.Memory() + stream.MemorySize());
}

int SaveBmp(const TBitmap& bitmap, TStream& stream) {
  bitmap.SaveToStream(stream);
  return 0;
}

int ReferenceSvg(const TBitmap& bitmap, TStream& stream) {
  const std::string svg = reference::FormatSvg(bitmap);
  stream.Write(svg.data(), static_cast<std::int64_t>(svg.size()));
  return 0;
}

// Both encoders of each kind on one bitmap; names the first differing kind.
void ExpectSameEncodings(const TBitmap& now, const TBitmap& before, const std::string& what) {
  EXPECT_EQ(Saved(now, SaveBmp), Saved(before, SaveBmp)) << what << ": BMP";
  EXPECT_EQ(Saved(now, SaveBitmapAsPng), Saved(before, reference::SaveBitmapAsPng)) << what << ": PNG";
  EXPECT_EQ(Saved(now, SaveBitmapAsSvg), Saved(before, ReferenceSvg)) << what << ": SVG";
}

// Every digit in every cell, runs, the ends of the range, a seeded spread,
// and texts that are not nine digits.
std::vector<std::string> SampleTexts() {
  std::vector<std::string> texts;
  for (int digit = 0; digit <= 9; ++digit) texts.push_back(std::string(9, static_cast<char>('0' + digit)));
  for (int value = 0; value < 120; ++value) texts.push_back(CounterText(value));
  for (const int value : {999999880, 999999998, 999999999, 123456789, 987654321, 100000000, 909090909})
    texts.push_back(CounterText(value));
  std::mt19937 random(20261219);
  std::uniform_int_distribution<int> any(0, 999999999);
  for (int i = 0; i < 400; ++i) texts.push_back(CounterText(any(random)));
  for (const char* odd : {"", "7", "12345678", "1234567890", "abc", "-00000001", "9:;/ \x7f\x80\xff"}) texts.push_back(odd);
  return texts;
}

TEST(ImageBytesTest, CounterImagesOfManyValuesAreByteForByteAsBefore) {
  for (const std::string& text : SampleTexts()) {
    TBitmap now;
    DrawCounterText(now, text);
    TBitmap before;
    reference::DrawCounterText(before, text);
    ExpectSameEncodings(now, before, "text \"" + text + "\"");
    if (HasFailure()) return;  // one value's report is enough
  }
}

TEST(ImageBytesTest, TransparentAndThirtyTwoBitBitmapsEncodeAsBefore) {
  for (const std::string& text : {std::string("000012345"), std::string("908172635")}) {
    TBitmap now;
    DrawCounterText(now, text);
    now.SetTransparent(true);
    ExpectSameEncodings(now, now, "transparent " + text);

    // 32 bits per pixel, each pixel's colour made from its place.
    TBitmap wide;
    wide.SetPixelFormat(pf32bit);
    wide.SetWidth(now.Width());
    wide.SetHeight(now.Height());
    for (int y = 0; y < wide.Height(); ++y) {
      const std::uint8_t* index = now.GetScanLine(y);
      std::uint8_t* out = wide.GetScanLine(y);
      for (int x = 0; x < wide.Width(); ++x) {
        out[4 * x] = static_cast<std::uint8_t>(index[x] * 3 + y);
        out[4 * x + 1] = static_cast<std::uint8_t>(x / 16);
        out[4 * x + 2] = index[x];
      }
    }
    ExpectSameEncodings(wide, wide, "32-bit " + text);
  }
}

// A strip whose cells are not a multiple of four wide: rows of the counter
// bitmap end in padding, which the BMP file shows.
TEST(ImageBytesTest, StripWithPaddedRowsComposesAsBefore) {
  TBitmap strip;
  strip.SetWidth(10 * 5 + 3);  // a remainder the cells drop
  strip.SetHeight(4);
  for (std::size_t i = 0; i < 256; ++i) strip.ColorTable()[i] = static_cast<std::uint32_t>(i * 0x010203u);
  for (int y = 0; y < strip.Height(); ++y) {
    for (int x = 0; x < strip.Width(); ++x) strip.GetScanLine(y)[x] = static_cast<std::uint8_t>(x * 7 + y);
  }
  for (const std::string& text : {std::string("012345678"), std::string("998877665"), std::string("4")}) {
    TBitmap now;
    ComposeCounterBitmap(now, strip, text);
    TBitmap before;
    reference::ComposeCounterBitmap(before, strip, text);
    ASSERT_EQ(now.RowStride(), before.RowStride());
    ExpectSameEncodings(now, before, "padded strip, text " + text);
  }
}

}  // namespace
}  // namespace tolvexap
