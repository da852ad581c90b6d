// The device-independent bitmap as stored: a BITMAPINFOHEADER, a colour
// table of RGBQUADs, then the rows, all integers little-endian. A BMP file is
// a BITMAPFILEHEADER followed by such a DIB. Both writers of ours (the BMP
// file and the compiled-in digit strip) fill the header through
// WriteInfoHeader; the loader reads it by the same offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tolvexap::dib {

inline constexpr std::size_t kFileHeaderSize = 14;  // BITMAPFILEHEADER
inline constexpr std::size_t kInfoHeaderSize = 40;  // BITMAPINFOHEADER
inline constexpr std::size_t kRgbQuadSize = 4;      // RGBQUAD: blue, green, red, 0
inline constexpr std::size_t kMaxPaletteEntries = 256;
inline constexpr std::size_t kFullPaletteSize = kMaxPaletteEntries * kRgbQuadSize;
// Where the pixels of an 8-bit DIB with its full colour table start.
inline constexpr std::size_t kPixelOffset8Bit = kInfoHeaderSize + kFullPaletteSize;

inline constexpr std::uint32_t kBiRgb = 0;  // compression: none

// BITMAPFILEHEADER fields, by offset; bytes 6 to 9 are reserved, 0.
inline constexpr std::size_t kSignatureAt = 0;    // "BM"
inline constexpr std::size_t kFileSizeAt = 2;     // u32
inline constexpr std::size_t kPixelOffsetAt = 10;  // u32: from the start of the file
static_assert(kPixelOffsetAt + 4 == kFileHeaderSize);

// BITMAPINFOHEADER fields, by offset.
inline constexpr std::size_t kHeaderSizeAt = 0;     // u32: 40, or more for later versions
inline constexpr std::size_t kWidthAt = 4;          // i32
inline constexpr std::size_t kHeightAt = 8;         // i32: positive means bottom row first
inline constexpr std::size_t kPlanesAt = 12;        // u16: 1
inline constexpr std::size_t kBitCountAt = 14;      // u16: bits per pixel
inline constexpr std::size_t kCompressionAt = 16;   // u32
inline constexpr std::size_t kImageSizeAt = 20;     // u32: bytes of pixel data
inline constexpr std::size_t kXResolutionAt = 24;   // i32: pixels per metre, 0 for none
inline constexpr std::size_t kYResolutionAt = 28;   // i32
inline constexpr std::size_t kColoursUsedAt = 32;   // u32: 0 means the format's full table
inline constexpr std::size_t kColoursImportantAt = 36;  // u32

static_assert(kColoursImportantAt + 4 == kInfoHeaderSize, "the fields fill the header");
static_assert(kFileHeaderSize + kInfoHeaderSize == 54);
static_assert(kFullPaletteSize == 1024);
static_assert(kPixelOffset8Bit == 1064);

constexpr void StoreU16(std::span<std::uint8_t> out, std::size_t at, std::uint16_t value) {
  out[at] = static_cast<std::uint8_t>(value);
  out[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

constexpr void StoreU32(std::span<std::uint8_t> out, std::size_t at, std::uint32_t value) {
  StoreU16(out, at, static_cast<std::uint16_t>(value));
  StoreU16(out, at + 2, static_cast<std::uint16_t>(value >> 16));
}

// What a writer chooses; the rest of the header is fixed for our DIBs.
struct InfoHeaderFields {
  std::int32_t width = 0;
  std::int32_t height = 0;  // positive: rows stored bottom row first
  std::uint16_t bit_count = 8;
  std::uint32_t image_size = 0;  // bytes of pixel data
};

// Fills a BITMAPINFOHEADER: one plane, uncompressed, no resolution, the
// format's full colour table.
constexpr void WriteInfoHeader(std::span<std::uint8_t, kInfoHeaderSize> out, const InfoHeaderFields& fields) {
  StoreU32(out, kHeaderSizeAt, static_cast<std::uint32_t>(kInfoHeaderSize));
  StoreU32(out, kWidthAt, static_cast<std::uint32_t>(fields.width));
  StoreU32(out, kHeightAt, static_cast<std::uint32_t>(fields.height));
  StoreU16(out, kPlanesAt, 1);
  StoreU16(out, kBitCountAt, fields.bit_count);
  StoreU32(out, kCompressionAt, kBiRgb);
  StoreU32(out, kImageSizeAt, fields.image_size);
  StoreU32(out, kXResolutionAt, 0);
  StoreU32(out, kYResolutionAt, 0);
  StoreU32(out, kColoursUsedAt, 0);
  StoreU32(out, kColoursImportantAt, 0);
}

}  // namespace tolvexap::dib
