// SaveBitmapAsPng, checked by decoding its output with libpng's read side and
// by walking the file's chunks.
#include "counter/pngsave.h"

#include <png.h>

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "classlib/bitmap.h"
#include "counter/resources.h"
#include "classlib/streams.h"
#include "counter/counterbitmap.h"
#include "unit/strip_reference.h"

namespace tolvexap {
namespace {

using Bytes = std::vector<std::uint8_t>;

// --- Reading PNG files back -------------------------------------------------

struct DecodedPng {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bit_depth = 0;
  // No PNG colour type is negative, so -1 shows that no header was read.
  int color_type = -1;
  std::vector<png_color> palette;
  std::vector<png_byte> trns;
  // Kept apart from trns because libpng can report the chunk without handing over an alpha array,
  // as for truecolour images.
  bool has_trns = false;
  std::vector<Bytes> rows;  // top row first, as stored (no transforms)
  // Points into the buffers of rows, so it holds only as long as those are neither resized nor
  // freed.
  std::vector<png_bytep> row_pointers;
};

// Borrows the bytes, which must outlive the decoding. The position never passes size, and the
// subtraction in ReadFromMemory relies on that.
struct MemoryReader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at;
};

// libpng expects this callback to deliver exactly the length asked for or not to return. png_error
// keeps to that by jumping back to the setjmp in ReadPngInto, which then returns false.
void ReadFromMemory(png_structp png, png_bytep out, png_size_t length) {
  auto* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
  if (length > reader->size - reader->at) png_error(png, "read past the end");
  std::memcpy(out, reader->data + reader->at, length);
  reader->at += length;
}

// Stands in for libpng's default handler, which would print warnings to stderr.
void QuietWarning(png_structp, png_const_charp) {}

// The setjmp frame holds plain pointers only; everything with a destructor
// lives in `out`, owned by the caller.
bool ReadPngInto(MemoryReader* reader, DecodedPng& out) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, QuietWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  // An error in any libpng call below comes back here with a non-zero value. The jump target
  // therefore has to be set before the first read, and both structures are freed on this path as
  // well.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, reader, ReadFromMemory);
  // Reads every chunk before the first IDAT, so the header, palette and transparency can be asked
  // for afterwards.
  png_read_info(png, info);
  int interlace = 0;
  png_get_IHDR(png, info, &out.width, &out.height, &out.bit_depth, &out.color_type, &interlace, nullptr, nullptr);
  png_colorp palette = nullptr;
  int entries = 0;
  // The palette belongs to the info structure and goes with it, hence the copy.
  if (png_get_PLTE(png, info, &palette, &entries) != 0) out.palette.assign(palette, palette + entries);
  png_bytep trans = nullptr;
  int trans_count = 0;
  if (png_get_tRNS(png, info, &trans, &trans_count, nullptr) != 0) {
    out.has_trns = true;
    if (trans != nullptr) out.trns.assign(trans, trans + trans_count);
  }
  // No transforms are set, so a row has its stored size: 144 bytes for 144 indexed pixels, 6 for
  // two RGB pixels.
  out.rows.assign(out.height, Bytes(png_get_rowbytes(png, info)));
  out.row_pointers.clear();
  for (Bytes& row : out.rows) out.row_pointers.push_back(row.data());
  png_read_image(png, out.row_pointers.data());
  // Reads on to IEND, so a file cut off after its pixels fails as well.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

DecodedPng DecodePng(std::span<const std::uint8_t> bytes) {
  MemoryReader reader{bytes.data(), bytes.size(), 0};
  DecodedPng decoded;
  if (!ReadPngInto(&reader, decoded)) throw std::runtime_error("libpng could not read the PNG");
  return decoded;
}

// The chunk types of a PNG file in order, each with its data length.
struct Chunk {
  std::string type;
  std::uint32_t length;
};

// Walks the framing without libpng: each chunk is 4 bytes of length, 4 of type, the data and 4 of
// checksum, so IEND with no data takes 12 bytes. Checksums are skipped here, not verified; that is
// left to DecodePng.
std::vector<Chunk> ChunksOf(std::span<const std::uint8_t> png) {
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (png.size() < 8 || std::memcmp(png.data(), kSignature, 8) != 0) throw std::runtime_error("no PNG signature");
  std::vector<Chunk> chunks;
  std::size_t at = 8;
  while (at + 12 <= png.size()) {
    // PNG lengths are big-endian: the bytes 0, 0, 0, 13 of an IHDR give 13.
    const std::uint32_t length = std::uint32_t{png[at]} << 24 | std::uint32_t{png[at + 1]} << 16 |
                                 std::uint32_t{png[at + 2]} << 8 | std::uint32_t{png[at + 3]};
    chunks.push_back({std::string(reinterpret_cast<const char*>(&png[at + 4]), 4), length});
    at += 12 + std::size_t{length};
  }
  // A declared length that runs past the end leaves the position beyond size, so this catches a
  // cut-off chunk as well as stray bytes.
  if (at != png.size()) throw std::runtime_error("trailing bytes after the chunks");
  return chunks;
}

// Chunk types with IDAT runs collapsed to one entry.
std::vector<std::string> ChunkLayout(std::span<const std::uint8_t> png) {
  std::vector<std::string> layout;
  for (const Chunk& chunk : ChunksOf(png)) {
    // An encoder may split the compressed data over any number of IDAT chunks, so the layout must
    // not depend on how many there are. Only neighbours merge; an IDAT after some other chunk
    // would still show.
    if (chunk.type == "IDAT" && !layout.empty() && layout.back() == "IDAT") continue;
    layout.push_back(chunk.type);
  }
  return layout;
}

// A view into the stream's own memory, to be used before the stream is written again or destroyed.
std::span<const std::uint8_t> Contents(const TMemoryStream& stream, std::size_t from = 0) {
  return {stream.Memory() + from, stream.MemorySize() - from};
}

// --- Bitmaps to encode ------------------------------------------------------

TBitmap& CounterBitmap(TBitmap& bitmap, const std::string& text) {
  TBitmap strip;
  strip.LoadFromResourceName(HInstance(), kDigitStripName);
  ComposeCounterBitmap(bitmap, strip, text);
  return bitmap;
}

// An 8-bit bitmap whose width is not a multiple of 4, with a pattern of
// indices and a colour table whose red, green and blue all differ.
void PatternBitmap(TBitmap& bitmap, int width, int height) {
  bitmap.SetPixelFormat(pf8bit);
  bitmap.SetWidth(width);
  bitmap.SetHeight(height);
  for (int r = 0; r < height; ++r) {
    // The sum wraps at 256 in larger bitmaps. Neighbouring pixels differ by 7 and neighbouring
    // rows by 31, so a shifted column or swapped row shows up.
    for (int c = 0; c < width; ++c) bitmap.GetScanLine(r)[c] = static_cast<std::uint8_t>(r * 31 + c * 7);
  }
  // Entry 1 becomes 0xEE5BFE01: red 0x01, green 0xFE, blue 0x5B and a top byte that must not reach
  // the palette.
  for (std::uint32_t i = 0; i < 256; ++i) bitmap.ColorTable()[i] = i | (255 - i) << 8 | (i ^ 0x5A) << 16 | 0xEE000000;
}

// --- Streams that misbehave -------------------------------------------------

// Stores at most `capacity` bytes in all; reports what it stored.
class ShortStream : public TMemoryStream {
 public:
  explicit ShortStream(std::int64_t capacity) : capacity_(capacity) {}
  // With 96 of 100 bytes used, a write of 8 stores 4 and returns 4; once full, it stores nothing
  // and returns what the base class gives for a count of 0.
  std::int64_t Write(const void* buffer, std::int64_t count) override {
    const std::int64_t room = capacity_ - static_cast<std::int64_t>(MemorySize());
    return TMemoryStream::Write(buffer, std::max<std::int64_t>(0, std::min(count, room)));
  }

 private:
  std::int64_t capacity_;
};

class ThrowingStream : public TMemoryStream {
 public:
  std::int64_t Write(const void*, std::int64_t) override { throw std::runtime_error("disk on fire"); }
};

// --- Tests ------------------------------------------------------------------

TEST(SaveBitmapAsPngTest, CounterBitmapBecomesIndexedPngWithTheStripPalette) {
  TBitmap bitmap;
  CounterBitmap(bitmap, "000000042");
  TMemoryStream stream;
  ASSERT_EQ(SaveBitmapAsPng(bitmap, stream), 0);

  EXPECT_EQ(ChunkLayout(Contents(stream)), (std::vector<std::string>{"IHDR", "PLTE", "IDAT", "IEND"}));
  const DecodedPng png = DecodePng(Contents(stream));
  // Nine digits of 16 pixels each make 144.
  EXPECT_EQ(png.width, 144u);
  EXPECT_EQ(png.height, 18u);
  EXPECT_EQ(png.bit_depth, 8);
  EXPECT_EQ(png.color_type, PNG_COLOR_TYPE_PALETTE);
  EXPECT_FALSE(png.has_trns);

  // An assertion, not an expectation, because the loop below indexes the palette and a shorter one
  // would be read past its end.
  ASSERT_EQ(png.palette.size(), 256u);
  for (const testing::GreyRun& run : testing::kStripGreys) {
    for (std::size_t i = run.first; i <= run.last; ++i) {
      EXPECT_EQ(png.palette[i].red, run.grey) << "entry " << i;
      EXPECT_EQ(png.palette[i].green, run.grey) << "entry " << i;
      EXPECT_EQ(png.palette[i].blue, run.grey) << "entry " << i;
    }
  }
  ASSERT_EQ(png.rows.size(), 18u);
  for (int r = 0; r < 18; ++r) {
    const std::uint8_t* line = bitmap.GetScanLine(r);
    EXPECT_EQ(png.rows[static_cast<std::size_t>(r)], Bytes(line, line + 144)) << "row " << r;
  }
}

TEST(SaveBitmapAsPngTest, IndexedPixelsAndPaletteKeepTheirOrder) {
  TBitmap bitmap;
  // At width 5 any padding at the end of a scan line would appear in the output if the encoder
  // took whole lines instead of width bytes.
  PatternBitmap(bitmap, 5, 3);
  TMemoryStream stream;
  ASSERT_EQ(SaveBitmapAsPng(bitmap, stream), 0);

  const DecodedPng png = DecodePng(Contents(stream));
  ASSERT_EQ(png.width, 5u);
  ASSERT_EQ(png.rows.size(), 3u);
  for (int r = 0; r < 3; ++r) {
    const std::uint8_t* line = bitmap.GetScanLine(r);
    EXPECT_EQ(png.rows[static_cast<std::size_t>(r)], Bytes(line, line + 5)) << "row " << r;
  }
  // The colour table's lowest byte is red; the top byte is dropped.
  ASSERT_EQ(png.palette.size(), 256u);
  for (std::size_t i = 0; i < 256; ++i) {
    EXPECT_EQ(png.palette[i].red, i);
    EXPECT_EQ(png.palette[i].green, 255 - i);
    EXPECT_EQ(png.palette[i].blue, i ^ 0x5A);
  }
}

TEST(SaveBitmapAsPngTest, TransparentBitmapGetsOneZeroAlphaEntry) {
  TBitmap bitmap;
  PatternBitmap(bitmap, 4, 2);
  bitmap.SetTransparent(true);
  TMemoryStream stream;
  ASSERT_EQ(SaveBitmapAsPng(bitmap, stream), 0);

  EXPECT_EQ(ChunkLayout(Contents(stream)), (std::vector<std::string>{"IHDR", "PLTE", "tRNS", "IDAT", "IEND"}));
  const DecodedPng png = DecodePng(Contents(stream));
  EXPECT_TRUE(png.has_trns);
  // A tRNS chunk may be shorter than the palette, and entries past its end count as opaque, so
  // this one zero makes palette index 0 alone transparent.
  EXPECT_EQ(png.trns, Bytes{0});
}

TEST(SaveBitmapAsPngTest, ThirtyTwoBitPixelsBecomeRgbWithoutPalette) {
  TBitmap bitmap;
  bitmap.SetPixelFormat(pf32bit);
  bitmap.SetWidth(2);
  bitmap.SetHeight(2);
  // Each pixel is stored as blue, green, red and an unused byte, so 16, 32, 48 must come out as
  // 48, 32, 16. The fourth bytes vary to show that they are dropped.
  const std::uint8_t top[8] = {16, 32, 48, 0, 1, 2, 3, 0xFF};
  const std::uint8_t bottom[8] = {200, 100, 50, 7, 0, 0, 255, 9};
  std::memcpy(bitmap.GetScanLine(0), top, 8);
  std::memcpy(bitmap.GetScanLine(1), bottom, 8);
  bitmap.SetTransparent(true);  // no tRNS outside the indexed case
  TMemoryStream stream;
  ASSERT_EQ(SaveBitmapAsPng(bitmap, stream), 0);

  EXPECT_EQ(ChunkLayout(Contents(stream)), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  const DecodedPng png = DecodePng(Contents(stream));
  EXPECT_EQ(png.color_type, PNG_COLOR_TYPE_RGB);
  EXPECT_EQ(png.bit_depth, 8);
  EXPECT_TRUE(png.palette.empty());
  ASSERT_EQ(png.rows.size(), 2u);
  EXPECT_EQ(png.rows[0], (Bytes{48, 32, 16, 3, 2, 1}));
  EXPECT_EQ(png.rows[1], (Bytes{50, 100, 200, 255, 0, 0}));
}

TEST(SaveBitmapAsPngTest, RefusedBitmapsLeaveTheStreamUntouched) {
  struct Case {
    const char* what;
    TPixelFormat format;
    int width;
    int height;
  };
  const Case cases[] = {
      {"1-bit", pf1bit, 8, 2},         {"24-bit", pf24bit, 4, 2},       {"device", pfDevice, 4, 2},
      {"zero width", pf8bit, 0, 18},   {"zero height", pf8bit, 144, 0}, {"empty", pf8bit, 0, 0},
      {"zero width 32", pf32bit, 0, 3}, {"zero height 32", pf32bit, 3, 0},
  };
  for (const Case& c : cases) {
    TBitmap bitmap;
    bitmap.SetPixelFormat(c.format);
    bitmap.SetWidth(c.width);
    bitmap.SetHeight(c.height);
    TMemoryStream stream;
    // Bytes already in the stream make both checks below meaningful: a refusal must neither append
    // to them nor move the position.
    stream.Write("abc", 3);
    EXPECT_EQ(SaveBitmapAsPng(bitmap, stream), -1) << c.what;
    EXPECT_EQ(stream.MemorySize(), 3u) << c.what;
    EXPECT_EQ(stream.Position(), 3) << c.what;
  }
}

TEST(SaveBitmapAsPngTest, WritesAtTheCurrentPositionAndRepeatsItselfExactly) {
  TBitmap bitmap;
  CounterBitmap(bitmap, "123456789");
  TMemoryStream first;
  ASSERT_EQ(SaveBitmapAsPng(bitmap, first), 0);
  const Bytes reference(first.Memory(), first.Memory() + first.MemorySize());

  TMemoryStream second;
  second.Write("0123456789", 10);
  // Starting inside the ten bytes makes the image overwrite the last six and grow the stream,
  // while "0123" before it must survive. The equal bytes also show that the output holds nothing
  // that varies from call to call, such as a time.
  second.SetPosition(4);
  ASSERT_EQ(SaveBitmapAsPng(bitmap, second), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(second.Memory()), 4), "0123");
  EXPECT_EQ(second.Position(), static_cast<std::int64_t>(4 + reference.size()));
  EXPECT_EQ(Bytes(second.Memory() + 4, second.Memory() + second.MemorySize()), reference);
}

TEST(SaveBitmapAsPngTest, ShortWritesGoUnnoticedAndLeaveATruncatedFile) {
  TBitmap bitmap;
  CounterBitmap(bitmap, "000000042");
  TMemoryStream full;
  ASSERT_EQ(SaveBitmapAsPng(bitmap, full), 0);

  ShortStream truncated(100);
  // A result of 0 says that the encoding ran through, not that the stream kept every byte; a
  // caller who needs to know must check the stream itself.
  EXPECT_EQ(SaveBitmapAsPng(bitmap, truncated), 0);
  ASSERT_EQ(truncated.MemorySize(), 100u);
  EXPECT_EQ(0, std::memcmp(truncated.Memory(), full.Memory(), 100));
}

TEST(SaveBitmapAsPngTest, StreamThatThrowsEndsTheEncodingWithMinusOne) {
  TBitmap bitmap;
  CounterBitmap(bitmap, "000000042");
  ThrowingStream stream;
  // The exception must not reach the caller: it ends as the same -1 that a refused bitmap gives.
  EXPECT_EQ(SaveBitmapAsPng(bitmap, stream), -1);
  EXPECT_EQ(stream.MemorySize(), 0u);
}

// Each call has its own libpng structures and buffers: threads encoding at
// once get the same bytes as one thread alone.
TEST(SaveBitmapAsPngTest, ThreadsEncodingAtOnceGetTheSameBytes) {
  TBitmap bitmap;
  CounterBitmap(bitmap, "000000042");
  TMemoryStream reference;
  ASSERT_EQ(SaveBitmapAsPng(bitmap, reference), 0);
  const Bytes expected(reference.Memory(), reference.Memory() + reference.MemorySize());

  constexpr int kThreads = 4;
  constexpr int kImagesEach = 25;
  // The threads only count mismatches, and the test's own thread judges the total at the end.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // All threads share one bitmap, so encoding may only read it; each has a stream of its own.
    // Four threads with 25 images each make 100 comparisons.
    threads.emplace_back([&] {
      for (int i = 0; i < kImagesEach; ++i) {
        TMemoryStream stream;
        if (SaveBitmapAsPng(bitmap, stream) != 0 ||
            Bytes(stream.Memory(), stream.Memory() + stream.MemorySize()) != expected) {
          ++mismatches;
        }
      }
    });
  }
  // Joining comes before the count is read, and before the locals that the threads hold by
  // reference go away.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace tolvexap
