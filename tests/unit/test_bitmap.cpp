// TBitmap: loading DIBs (and refusing bad ones), resizing, copying, and the
// BMP file it saves, parsed back byte by byte.
#include "classlib/bitmap.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "classlib/exceptions.h"
#include "counter/resources.h"
#include "classlib/streams.h"

namespace tolvexap {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Widening each byte to 32 bits before the shift keeps a top byte of 0x80 or more out of a signed
// int's sign bit. Indexing is unchecked, so at + 3 must lie inside b; the save tests assert the
// file size before they read fields.
std::uint32_t U32At(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}
// The bytes are promoted to int, so even 0xFF, 0xFF gives 65535 without loss before the cast.
std::uint16_t U16At(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8); }

// A DIB assembled field by field, so a test can spoil exactly one of them.
struct DibLayout {
  std::uint32_t header_size = 40;
  std::int32_t width = 3;
  std::int32_t height = 2;  // positive: bottom-up
  std::uint16_t planes = 1;
  // Eight bits at width 3 make rows of 3 bytes, padded to 4 in the stored data.
  std::uint16_t bits = 8;
  std::uint32_t compression = 0;
  // 0 stands for the full 256-entry table at 8 bits, which is why it goes with the 256 entries
  // stored by default.
  std::uint32_t colours_used = 0;
  // Kept apart from colours_used so that the header's claim and the stored data can disagree.
  std::size_t table_entries = 256;  // RGBQUADs actually stored
  // Two rows of 4 bytes, padding included, fit the default 3 x 2 size exactly.
  std::size_t pixel_bytes = 8;      // pixel bytes actually stored
  // When false, only the 40 bytes of fields are written, whatever header_size claims.
  bool pad_header = true;           // fill up to header_size

  // Writes the fields in BITMAPINFOHEADER order, 40 bytes in all, then the table, then the pixels.
  // Nothing is checked for consistency, since contradictory layouts are what the refusal test
  // needs.
  Bytes Build() const {
    Bytes dib;
    auto put16 = [&dib](std::uint32_t v) {
      dib.push_back(static_cast<std::uint8_t>(v));
      dib.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    auto put32 = [&](std::uint32_t v) {
      put16(v & 0xFFFF);
      put16(v >> 16);
    };
    put32(header_size);
    put32(static_cast<std::uint32_t>(width));
    // A negative height is stored as two's complement: -2 becomes 0xFFFFFFFE.
    put32(static_cast<std::uint32_t>(height));
    put16(planes);
    put16(bits);
    put32(compression);
    put32(0);  // image size: may be 0 uncompressed
    put32(0);
    put32(0);
    put32(colours_used);
    put32(0);
    // The max stops resize from cutting the fields off: a header_size of 12 still leaves all 40
    // bytes written, with only the size field wrong.
    if (pad_header) dib.resize(std::max<std::size_t>(dib.size(), header_size));
    // RGBQUAD i: blue i, green 2i, red 3i.
    for (std::size_t i = 0; i < table_entries; ++i) {
      dib.push_back(static_cast<std::uint8_t>(i));
      // The cast wraps modulo 256: entry 200 has blue 200, green 400 - 256 = 144 and red 600 - 512
      // = 88.
      dib.push_back(static_cast<std::uint8_t>(2 * i));
      dib.push_back(static_cast<std::uint8_t>(3 * i));
      // The reserved byte is deliberately not zero. ExpectedColour has a zero top byte, so a load
      // that carried this byte into the colour would fail the comparison.
      dib.push_back(0xAA);
    }
    // Pixels numbered 1, 2, 3, ... in stored order.
    for (std::size_t i = 0; i < pixel_bytes; ++i) dib.push_back(static_cast<std::uint8_t>(i + 1));
    return dib;
  }
};

// Gives the colour in the order ColorTable holds it, red in the low byte, while the DIB stores
// blue first. Entry 2 has blue 2, green 4 and red 6, so the result is 0x020406.
std::uint32_t ExpectedColour(std::uint32_t i) {
  const std::uint32_t blue = i & 0xFF;
  const std::uint32_t green = (2 * i) & 0xFF;
  const std::uint32_t red = (3 * i) & 0xFF;
  return red | green << 8 | blue << 16;
}

// Copies the bytes out so whole rows can be compared and printed. The caller must keep bytes
// within RowStride, as nothing here checks it.
Bytes Row(const TBitmap& bitmap, int row, int bytes) {
  const std::uint8_t* line = bitmap.GetScanLine(row);
  return Bytes(line, line + bytes);
}

// A 3 x 2 8-bit bitmap that loads; the baseline the refusal tests keep.
void LoadKnown(TBitmap& bitmap) { bitmap.LoadFromDIB(DibLayout{}.Build()); }

TEST(BitmapLoadTest, BottomUpEightBitDibIsTurnedTopRowFirst) {
  TBitmap bitmap;
  LoadKnown(bitmap);
  EXPECT_EQ(bitmap.Width(), 3);
  EXPECT_EQ(bitmap.Height(), 2);
  EXPECT_EQ(bitmap.GetPixelFormat(), pf8bit);
  // Three pixel bytes are rounded up to a multiple of 4.
  EXPECT_EQ(bitmap.RowStride(), 4);
  // Stored rows: {1,2,3,4} is the bottom one.
  EXPECT_EQ(Row(bitmap, 0, 3), (Bytes{5, 6, 7}));
  EXPECT_EQ(Row(bitmap, 1, 3), (Bytes{1, 2, 3}));
  for (std::uint32_t i = 0; i < 256; ++i) EXPECT_EQ(bitmap.ColorTable()[i], ExpectedColour(i)) << i;
}

TEST(BitmapLoadTest, TopDownShortTableAndThirtyTwoBitDibs) {
  TBitmap top_down;
  DibLayout layout;
  layout.height = -2;
  // The table is now 3 entries long, so table_entries has to follow; otherwise the pixels would
  // not begin where the header places them.
  layout.colours_used = 3;
  layout.table_entries = 3;
  top_down.LoadFromDIB(layout.Build());
  // The sign only tells the row order; the height is reported as 2, not -2.
  EXPECT_EQ(top_down.Height(), 2);
  // Stored order is already top row first here, so the rows come out the opposite way round from
  // the bottom-up test.
  EXPECT_EQ(Row(top_down, 0, 3), (Bytes{1, 2, 3}));
  EXPECT_EQ(Row(top_down, 1, 3), (Bytes{5, 6, 7}));
  EXPECT_EQ(top_down.ColorTable()[2], ExpectedColour(2));
  EXPECT_EQ(top_down.ColorTable()[3], 0u);  // beyond the stored table

  TBitmap truecolour;
  DibLayout layout32;
  layout32.width = 2;
  layout32.bits = 32;
  layout32.table_entries = 0;
  // Two pixels of 4 bytes make 8 bytes a row without padding, and there are two rows.
  layout32.pixel_bytes = 16;
  truecolour.LoadFromDIB(layout32.Build());
  EXPECT_EQ(truecolour.GetPixelFormat(), pf32bit);
  EXPECT_EQ(truecolour.RowStride(), 8);
  // The positive height makes this bottom-up as well, so the second stored row, 9 to 16, is row 0.
  EXPECT_EQ(Row(truecolour, 0, 8), (Bytes{9, 10, 11, 12, 13, 14, 15, 16}));
  EXPECT_EQ(Row(truecolour, 1, 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(BitmapLoadTest, MalformedDibsAreRefusedAndLeaveTheBitmapAsItWas) {
  struct Case {
    const char* what;
    DibLayout layout;
  };
  // Each case starts from the layout that loads and changes only what its label names, so a
  // refusal can be put down to that change.
  auto with = [](auto change) {
    DibLayout layout;
    change(layout);
    return layout;
  };
  // The size cases sit on the edge: 16385 is refused as a dimension by itself, while 16384 x 16384
  // needs 268435456 pixel bytes and has 8. INT32_MIN has no positive counterpart in 32 bits, so it
  // cannot simply be negated. The short table comes without pixels, so that no pixel bytes can
  // fill in for its missing entry.
  const Case cases[] = {
      {"header size below 40", with([](DibLayout& s) { s.header_size = 12; })},
      {"header size beyond the data", with([](DibLayout& s) { s.header_size = 100000; s.pad_header = false; })},
      {"zero width", with([](DibLayout& s) { s.width = 0; })},
      {"negative width", with([](DibLayout& s) { s.width = -3; })},
      {"absurd width", with([](DibLayout& s) { s.width = 16385; })},
      {"zero height", with([](DibLayout& s) { s.height = 0; })},
      {"absurd height", with([](DibLayout& s) { s.height = 16385; })},
      {"most negative height", with([](DibLayout& s) { s.height = INT32_MIN; })},
      {"two planes", with([](DibLayout& s) { s.planes = 2; })},
      {"4 bits per pixel", with([](DibLayout& s) { s.bits = 4; })},
      {"run-length compressed", with([](DibLayout& s) { s.compression = 1; })},
      {"more than 256 colours", with([](DibLayout& s) { s.colours_used = 257; })},
      {"colour table cut short", with([](DibLayout& s) { s.table_entries = 255; s.pixel_bytes = 0; })},
      {"pixels one byte short", with([](DibLayout& s) { s.pixel_bytes = 7; })},
      {"large width, few pixels", with([](DibLayout& s) { s.width = 16384; s.height = 16384; })},
  };
  for (const Case& c : cases) {
    TBitmap bitmap;
    // The bitmap already holds an image, so a load that changed it before finding the fault would
    // show in the checks below.
    LoadKnown(bitmap);
    EXPECT_THROW(bitmap.LoadFromDIB(c.layout.Build()), EInvalidGraphic) << c.what;
    EXPECT_EQ(bitmap.Width(), 3) << c.what;
    EXPECT_EQ(bitmap.Height(), 2) << c.what;
    EXPECT_EQ(Row(bitmap, 0, 3), (Bytes{5, 6, 7})) << c.what;
  }
}

TEST(BitmapLoadTest, EveryTruncationOfAValidDibIsRefused) {
  const Bytes dib = DibLayout{}.Build();
  // The full DIB has 40 + 1024 + 8 = 1072 bytes, so the cuts run from empty to 1071 and end inside
  // the header, the table and the pixels in turn.
  for (std::size_t size = 0; size < dib.size(); ++size) {
    // An exact-size copy, so reading past it is an ASan error.
    const Bytes cut(dib.begin(), dib.begin() + static_cast<std::ptrdiff_t>(size));
    TBitmap bitmap;
    EXPECT_THROW(bitmap.LoadFromDIB(cut), EInvalidGraphic) << size << " bytes";
  }
}

TEST(BitmapLoadTest, ResourcesLoadByNameAndAMissingOneIsNamed) {
  TBitmap bitmap;
  bitmap.LoadFromResourceName(HInstance(), "DIGIT0_9");
  EXPECT_EQ(bitmap.Width(), 160);
  EXPECT_EQ(bitmap.Height(), 18);
  EXPECT_EQ(bitmap.GetPixelFormat(), pf8bit);

  // Caught by hand rather than with EXPECT_THROW, because the message has to be searched for the
  // missing name.
  try {
    bitmap.LoadFromResourceName(HInstance(), "NO_SUCH_STRIP");
    FAIL() << "no exception";
  } catch (const EResNotFound& error) {
    EXPECT_NE(std::string(error.what()).find("NO_SUCH_STRIP"), std::string::npos) << error.what();
  }
  // The failed load must leave the strip loaded above in place.
  EXPECT_EQ(bitmap.Width(), 160);

  const TModuleInstance empty{};
  EXPECT_THROW(bitmap.LoadFromResourceName(&empty, "DIGIT0_9"), EResNotFound);
  // The name exists, but under another type: a lookup has to match both.
  EXPECT_TRUE(FindResource(HInstance(), "DIGIT0_9", RT_BITMAP + 1).empty());
}

TEST(BitmapTest, SetWidthKeepsHeightFormatColoursAndSharedPixels) {
  TBitmap bitmap;
  LoadKnown(bitmap);
  // Growing from 3 to 6 moves the stride from 4 to 8, so rows have to be copied one by one; a
  // plain block copy would put row 1 in the wrong place.
  bitmap.SetWidth(6);
  EXPECT_EQ(bitmap.Width(), 6);
  EXPECT_EQ(bitmap.Height(), 2);
  EXPECT_EQ(bitmap.GetPixelFormat(), pf8bit);
  EXPECT_EQ(bitmap.RowStride(), 8);
  EXPECT_EQ(bitmap.ColorTable()[9], ExpectedColour(9));
  // The old three pixels stay at the left and the new columns are zero. The stored padding byte 8
  // must not appear as the fourth pixel.
  EXPECT_EQ(Row(bitmap, 0, 6), (Bytes{5, 6, 7, 0, 0, 0}));
  EXPECT_EQ(Row(bitmap, 1, 6), (Bytes{1, 2, 3, 0, 0, 0}));

  bitmap.SetWidth(2);
  EXPECT_EQ(Row(bitmap, 0, 2), (Bytes{5, 6}));
  EXPECT_EQ(bitmap.Height(), 2);
}

TEST(BitmapTest, AssignMakesAnIndependentFullCopy) {
  TBitmap source;
  LoadKnown(source);
  source.SetTransparent(true);
  TBitmap copy;
  // The target starts with another format and width, so values left over from before Assign would
  // be noticed.
  copy.SetPixelFormat(pf32bit);
  copy.SetWidth(40);
  copy.Assign(source);
  EXPECT_EQ(copy.Width(), 3);
  EXPECT_EQ(copy.Height(), 2);
  EXPECT_EQ(copy.GetPixelFormat(), pf8bit);
  EXPECT_EQ(copy.RowStride(), 4);
  EXPECT_TRUE(copy.Transparent());
  EXPECT_EQ(copy.ColorTable(), source.ColorTable());
  // Four bytes are one more than the width, so the padding byte is compared too.
  EXPECT_EQ(Row(copy, 0, 4), Row(source, 0, 4));
  EXPECT_EQ(Row(copy, 1, 4), Row(source, 1, 4));

  // Writing through the copy shows whether pixels or colours are shared: the source must still
  // have 5 and 0.
  copy.GetScanLine(0)[0] = 99;
  copy.ColorTable()[0] = 1;
  EXPECT_EQ(source.GetScanLine(0)[0], 5);
  EXPECT_EQ(source.ColorTable()[0], 0u);
}

TEST(BitmapTest, ScanLinesOutsideTheBitmapAreRefused) {
  TBitmap bitmap;
  LoadKnown(bitmap);
  // With height 2 the valid rows are 0 and 1, so 2 and -1 are the nearest rows outside on either
  // side.
  EXPECT_THROW(bitmap.GetScanLine(2), EInvalidGraphic);
  EXPECT_THROW(bitmap.GetScanLine(-1), EInvalidGraphic);
}

// The saved file, read back field by field.
struct SavedBmp {
  Bytes file;
  std::uint32_t pixel_offset() const { return U32At(file, 10); }
};

// Saves behind a three-byte prefix and returns only what follows it, so offsets in the result
// count from the start of the BMP file. The bytes are copied, since the stream ends with this
// function.
SavedBmp Save(const TBitmap& bitmap) {
  TMemoryStream stream;
  stream.Write("xyz", 3);  // the file goes at the current position
  bitmap.SaveToStream(stream);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream.Memory()), 3), "xyz");
  return {Bytes(stream.Memory() + 3, stream.Memory() + stream.MemorySize())};
}

TEST(BitmapSaveTest, EightBitFileHasHeadersFullTableAndPaddedBottomUpRows) {
  TBitmap bitmap;
  LoadKnown(bitmap);
  bitmap.SetWidth(5);  // rows padded from 5 to 8 bytes
  for (int c = 0; c < 5; ++c) {
    // The two rows get different values, 10 to 14 on top and 20 to 24 below, so swapped rows
    // cannot pass.
    bitmap.GetScanLine(0)[c] = static_cast<std::uint8_t>(10 + c);
    bitmap.GetScanLine(1)[c] = static_cast<std::uint8_t>(20 + c);
  }
  const SavedBmp bmp = Save(bitmap);
  const Bytes& f = bmp.file;
  // Fatal on a mismatch because the reads below index without bounds checks. The sum is 1094
  // bytes: file header, info header, table and two padded rows.
  ASSERT_EQ(f.size(), 14u + 40 + 1024 + 2 * 8);
  EXPECT_EQ(f[0], 'B');
  EXPECT_EQ(f[1], 'M');
  EXPECT_EQ(U32At(f, 2), f.size());
  EXPECT_EQ(U32At(f, 6), 0u);
  EXPECT_EQ(bmp.pixel_offset(), 14u + 40 + 1024);
  EXPECT_EQ(U32At(f, 14), 40u);
  EXPECT_EQ(U32At(f, 18), 5u);
  EXPECT_EQ(U32At(f, 22), 2u);  // positive: bottom-up
  EXPECT_EQ(U16At(f, 26), 1u);
  EXPECT_EQ(U16At(f, 28), 8u);
  EXPECT_EQ(U32At(f, 30), 0u);
  EXPECT_EQ(U32At(f, 34), 2u * 8);  // size of the pixel data
  EXPECT_EQ(U32At(f, 38), 0u);      // resolutions
  EXPECT_EQ(U32At(f, 42), 0u);
  EXPECT_EQ(U32At(f, 50), 0u);  // important colours
  // For 8 bits per pixel both values mean a full table, so either is accepted.
  const std::uint32_t colours_used = U32At(f, 46);
  EXPECT_TRUE(colours_used == 0 || colours_used == 256) << colours_used;
  for (std::uint32_t i = 0; i < 256; ++i) {
    // The table starts after 14 + 40 bytes. Entry 255 is at 1074 and ends at 1078, where the
    // pixels begin.
    const std::size_t at = 54 + 4 * std::size_t{i};
    const std::uint32_t expected = ExpectedColour(i);
    EXPECT_EQ(f[at], (expected >> 16) & 0xFF) << i;  // blue
    EXPECT_EQ(f[at + 1], (expected >> 8) & 0xFF) << i;
    EXPECT_EQ(f[at + 2], expected & 0xFF) << i;  // red
  }
  const std::size_t pixels = bmp.pixel_offset();
  // The bottom row comes first in the file. The next one starts 8 bytes later, not 5; the three
  // padding bytes between them are not compared.
  EXPECT_EQ(Bytes(f.begin() + static_cast<std::ptrdiff_t>(pixels), f.begin() + static_cast<std::ptrdiff_t>(pixels) + 5),
            (Bytes{20, 21, 22, 23, 24}));
  EXPECT_EQ(Bytes(f.begin() + static_cast<std::ptrdiff_t>(pixels) + 8, f.begin() + static_cast<std::ptrdiff_t>(pixels) + 13),
            (Bytes{10, 11, 12, 13, 14}));

  // And the file's DIB loads back as the same bitmap.
  TBitmap reloaded;
  // A DIB is the file without its 14-byte file header. The span only views f, which outlives the
  // call.
  reloaded.LoadFromDIB(std::span<const std::uint8_t>(f).subspan(14));
  EXPECT_EQ(reloaded.Width(), 5);
  EXPECT_EQ(reloaded.ColorTable(), bitmap.ColorTable());
  EXPECT_EQ(Row(reloaded, 0, 5), Row(bitmap, 0, 5));
  EXPECT_EQ(Row(reloaded, 1, 5), Row(bitmap, 1, 5));
}

TEST(BitmapSaveTest, ThirtyTwoBitFileHasNoColourTable) {
  TBitmap bitmap;
  bitmap.SetPixelFormat(pf32bit);
  bitmap.SetWidth(1);
  bitmap.SetHeight(2);
  const std::uint8_t top[4] = {1, 2, 3, 4};
  const std::uint8_t bottom[4] = {5, 6, 7, 8};
  std::memcpy(bitmap.GetScanLine(0), top, 4);
  std::memcpy(bitmap.GetScanLine(1), bottom, 4);
  const SavedBmp bmp = Save(bitmap);
  // With no table the pixels follow the headers at 54, and two rows of one 4-byte pixel need no
  // padding.
  ASSERT_EQ(bmp.file.size(), 54u + 8);
  EXPECT_EQ(bmp.pixel_offset(), 54u);
  EXPECT_EQ(U16At(bmp.file, 28), 32u);
  // The bottom row again comes first, with each pixel's four bytes unchanged, the fourth included.
  EXPECT_EQ(Bytes(bmp.file.begin() + 54, bmp.file.end()), (Bytes{5, 6, 7, 8, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace tolvexap
