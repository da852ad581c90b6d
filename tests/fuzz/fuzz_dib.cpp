// The DIB loader over any bytes: it either raises EInvalidGraphic and leaves
// the bitmap as it was, or yields a bitmap whose every scan line can be
// touched in full and which survives a save and a reload unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "classlib/bitmap.h"
#include "classlib/exceptions.h"
#include "classlib/streams.h"

namespace {

using tolvexap::TBitmap;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_dib: %s\n", what);
  std::abort();
}

// Sums every byte of every row so ASan sees each one read.
std::uint32_t TouchRows(const TBitmap& bitmap) {
  std::uint32_t sum = 0;
  for (int row = 0; row < bitmap.Height(); ++row) {
    const std::uint8_t* line = bitmap.GetScanLine(row);
    for (int i = 0; i < bitmap.RowStride(); ++i) sum += line[i];
  }
  return sum;
}

// 8-bit rows: the visible Width() bytes of each row; padding may differ.
bool SameVisiblePixels(const TBitmap& a, const TBitmap& b) {
  for (int row = 0; row < a.Height(); ++row) {
    if (!std::equal(a.GetScanLine(row), a.GetScanLine(row) + a.Width(), b.GetScanLine(row))) return false;
  }
  return true;
}

// A valid 3 x 2 8-bit DIB, bottom-up, pixels 1..6, grey ramp colours.
std::vector<std::uint8_t> KnownDib() {
  std::vector<std::uint8_t> dib(40 + 1024 + 2 * 4, 0);
  auto put32 = [&dib](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) dib[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put32(0, 40);
  put32(4, 3);
  put32(8, 2);
  dib[12] = 1;
  dib[14] = 8;
  put32(20, 8);
  for (std::size_t i = 0; i < 256; ++i) {
    for (std::size_t c = 0; c < 3; ++c) dib[40 + 4 * i + c] = static_cast<std::uint8_t>(i);
  }
  const std::uint8_t rows[2][4] = {{4, 5, 6, 0}, {1, 2, 3, 0}};  // bottom row first
  std::copy_n(rows[0], 4, dib.begin() + 1064);
  std::copy_n(rows[1], 4, dib.begin() + 1068);
  return dib;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<std::uint8_t> known = KnownDib();
  TBitmap bitmap;
  bitmap.LoadFromDIB(known);
  try {
    bitmap.LoadFromDIB(std::span<const std::uint8_t>(data, size));
  } catch (const tolvexap::EInvalidGraphic&) {
    // Refused: the bitmap must still be the known one.
    if (bitmap.Width() != 3 || bitmap.Height() != 2 || bitmap.GetPixelFormat() != tolvexap::pf8bit ||
        bitmap.GetScanLine(0)[0] != 1 || bitmap.GetScanLine(1)[2] != 6 || bitmap.ColorTable()[7] != 0x070707u) {
      Fail("refused DIB changed the bitmap");
    }
    return 0;
  }
  if (bitmap.Width() < 0 || bitmap.Height() < 0) Fail("negative size");
  if (bitmap.Height() > 0 && bitmap.RowStride() % 4 != 0) Fail("row stride not a multiple of 4");
  volatile std::uint32_t sink = TouchRows(bitmap);
  (void)sink;

  // Only the 8-bit form round-trips exactly; other formats are saved as the
  // writer chooses.
  if (bitmap.GetPixelFormat() != tolvexap::pf8bit || bitmap.Width() == 0 || bitmap.Height() == 0) return 0;
  tolvexap::TMemoryStream stream;
  bitmap.SaveToStream(stream);
  constexpr std::size_t kFileHeaderSize = 14;
  if (stream.MemorySize() <= kFileHeaderSize) Fail("saved BMP too short");
  if (stream.Memory()[0] != 'B' || stream.Memory()[1] != 'M') Fail("saved BMP lacks its signature");
  TBitmap reloaded;
  try {
    reloaded.LoadFromDIB(std::span<const std::uint8_t>(stream.Memory() + kFileHeaderSize,
                                                       stream.MemorySize() - kFileHeaderSize));
  } catch (const tolvexap::EInvalidGraphic&) {
    Fail("own BMP output does not load");
  }
  if (bitmap.Width() != reloaded.Width() || bitmap.Height() != reloaded.Height()) Fail("size differs after reload");
  if (reloaded.GetPixelFormat() != tolvexap::pf8bit) Fail("format differs after reload");
  if (bitmap.ColorTable() != reloaded.ColorTable()) Fail("colour table differs after reload");
  if (!SameVisiblePixels(bitmap, reloaded)) Fail("pixels differ after save and reload");
  return 0;
}
