#include "classlib/bitmap.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "classlib/exceptions.h"

namespace tolvexap {
namespace {

// On-disk sizes of the Windows bitmap structures.
constexpr std::size_t kFileHeaderSize = 14;  // BITMAPFILEHEADER
constexpr std::size_t kInfoHeaderSize = 40;  // BITMAPINFOHEADER
constexpr std::size_t kRgbQuadSize = 4;      // RGBQUAD: blue, green, red, 0
constexpr std::uint32_t kBiRgb = 0;          // uncompressed
static_assert(kFileHeaderSize + kInfoHeaderSize == 54);

// Larger DIBs are refused outright: nothing of ours comes close.
constexpr std::int64_t kMaxDibDimension = 16384;

int BitsPerPixel(TPixelFormat format) {
  switch (format) {
    case pf1bit:
      return 1;
    case pf8bit:
      return 8;
    case pf24bit:
      return 24;
    case pf32bit:
    case pfDevice:
      return 32;
  }
  return 32;
}

// Colour-table entries a stored bitmap of this format carries.
std::size_t PaletteEntries(TPixelFormat format) {
  const int bits = BitsPerPixel(format);
  return bits <= 8 ? std::size_t{1} << bits : 0;
}

// Stored row size: whole 32-bit words, as DIBs and BMP files keep it.
std::int64_t RowBytes(std::int64_t width, int bits) { return (width * bits + 31) / 32 * 4; }

std::uint16_t GetU16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t GetU32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
std::int32_t GetI32(const std::uint8_t* p) { return static_cast<std::int32_t>(GetU32(p)); }

void PutU16(std::uint8_t*& p, std::uint32_t value) {
  *p++ = static_cast<std::uint8_t>(value);
  *p++ = static_cast<std::uint8_t>(value >> 8);
}
void PutU32(std::uint8_t*& p, std::uint32_t value) {
  PutU16(p, value & 0xFFFF);
  PutU16(p, value >> 16);
}

[[noreturn]] void InvalidDib(const char* why) { throw EInvalidGraphic(std::string("Invalid bitmap: ") + why); }

}  // namespace

int TBitmap::StrideFor(int width, TPixelFormat format) {
  const std::int64_t bytes = RowBytes(width, BitsPerPixel(format));
  if (bytes > INT32_MAX) throw EInvalidGraphic("Bitmap too large");
  return static_cast<int>(bytes);
}

// Resizes, keeping the pixels of the area both sizes share; new ones are 0.
void TBitmap::Reshape(int width, int height) {
  width = std::max(width, 0);
  height = std::max(height, 0);
  const int stride = StrideFor(width, format_);
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(stride) * static_cast<std::size_t>(height));
  // Only pixels both widths have: old row padding must not show as pixels.
  const std::int64_t kept_bits = std::int64_t{std::min(width, width_)} * BitsPerPixel(format_);
  const std::size_t kept_bytes = static_cast<std::size_t>(kept_bits / 8);
  const int spare_bits = static_cast<int>(kept_bits % 8);  // 1-bit rows: leftmost pixels in the high bits
  const auto spare_mask = static_cast<std::uint8_t>(0xFF00 >> spare_bits);
  const int kept_rows = std::min(height, height_);
  for (int row = 0; row < kept_rows; ++row) {
    std::uint8_t* to = pixels.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(stride);
    const std::uint8_t* from = pixels_.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(stride_);
    std::memcpy(to, from, kept_bytes);
    if (spare_bits != 0) to[kept_bytes] = from[kept_bytes] & spare_mask;
  }
  pixels_ = std::move(pixels);
  width_ = width;
  height_ = height;
  stride_ = stride;
}

void TBitmap::SetWidth(int width) { Reshape(width, height_); }
void TBitmap::SetHeight(int height) { Reshape(width_, height); }

void TBitmap::SetPixelFormat(TPixelFormat format) {
  if (format == format_) return;
  const int stride = StrideFor(width_, format);
  pixels_.assign(static_cast<std::size_t>(stride) * static_cast<std::size_t>(height_), 0);
  format_ = format;
  stride_ = stride;
}

void TBitmap::Assign(const TBitmap& source) {
  if (&source == this) return;
  width_ = source.width_;
  height_ = source.height_;
  format_ = source.format_;
  stride_ = source.stride_;
  transparent_ = source.transparent_;
  colors_ = source.colors_;
  pixels_ = source.pixels_;
}

std::uint8_t* TBitmap::GetScanLine(int row) {
  if (row < 0 || row >= height_) throw EInvalidGraphic("Scan line index out of range");
  return pixels_.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(stride_);
}

const std::uint8_t* TBitmap::GetScanLine(int row) const {
  if (row < 0 || row >= height_) throw EInvalidGraphic("Scan line index out of range");
  return pixels_.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(stride_);
}

void TBitmap::LoadFromResourceName(HINSTANCE instance, const char* name) {
  const std::string_view resource_name = name != nullptr ? name : "";
  const std::span<const std::uint8_t> dib = FindResource(instance, resource_name, RT_BITMAP);
  if (dib.empty()) throw EResNotFound("Resource " + std::string(resource_name) + " not found");
  LoadFromDIB(dib);
}

// Every size and offset is checked against the span before it is used: the
// input may be anything.
void TBitmap::LoadFromDIB(std::span<const std::uint8_t> dib) {
  const std::uint8_t* base = dib.data();
  if (dib.size() < kInfoHeaderSize) InvalidDib("truncated header");
  const std::uint32_t header_size = GetU32(base);
  const std::int64_t width = GetI32(base + 4);
  const std::int64_t signed_height = GetI32(base + 8);
  const std::uint16_t planes = GetU16(base + 12);
  const std::uint16_t bits = GetU16(base + 14);
  const std::uint32_t compression = GetU32(base + 16);
  const std::uint32_t colours_used = GetU32(base + 32);

  // Later header versions extend BITMAPINFOHEADER; their extra fields are
  // not needed for uncompressed pixels.
  if (header_size < kInfoHeaderSize || header_size > dib.size()) InvalidDib("bad header size");
  if (planes != 1) InvalidDib("planes");
  if (compression != kBiRgb) InvalidDib("compressed");
  TPixelFormat format = pf8bit;
  switch (bits) {
    case 1:
      format = pf1bit;
      break;
    case 8:
      format = pf8bit;
      break;
    case 24:
      format = pf24bit;
      break;
    case 32:
      format = pf32bit;
      break;
    default:
      InvalidDib("bits per pixel");
  }
  const std::int64_t height = signed_height < 0 ? -signed_height : signed_height;
  if (width <= 0 || width > kMaxDibDimension || height == 0 || height > kMaxDibDimension) InvalidDib("dimensions");

  // The colour table follows the header: colours_used entries, 0 meaning
  // the format's full table. Truecolour DIBs may carry one too; skip it.
  const std::size_t full_table = PaletteEntries(format);
  if (colours_used > 256 || (full_table != 0 && colours_used > full_table)) InvalidDib("colour table size");
  const std::size_t entries = colours_used != 0 ? colours_used : full_table;
  const std::size_t table_bytes = entries * kRgbQuadSize;
  if (table_bytes > dib.size() - header_size) InvalidDib("truncated colour table");

  const std::size_t pixel_offset = header_size + table_bytes;
  const std::int64_t stride = RowBytes(width, bits);
  const std::int64_t pixel_bytes = stride * height;
  if (static_cast<std::uint64_t>(pixel_bytes) > dib.size() - pixel_offset) InvalidDib("truncated pixels");

  // Build the new state aside, so a failure leaves the bitmap as it was.
  std::array<std::uint32_t, 256> colors{};
  const std::uint8_t* quad = base + header_size;
  for (std::size_t i = 0; i < entries && i < full_table; ++i, quad += kRgbQuadSize) {
    colors[i] = std::uint32_t{quad[2]} | std::uint32_t{quad[1]} << 8 | std::uint32_t{quad[0]} << 16;
  }
  const std::size_t row_bytes = static_cast<std::size_t>(stride);
  const std::size_t rows = static_cast<std::size_t>(height);
  std::vector<std::uint8_t> pixels(row_bytes * rows);
  const bool bottom_up = signed_height > 0;
  for (std::size_t row = 0; row < rows; ++row) {
    const std::size_t stored = bottom_up ? rows - 1 - row : row;
    std::memcpy(pixels.data() + row * row_bytes, base + pixel_offset + stored * row_bytes, row_bytes);
  }

  width_ = static_cast<int>(width);
  height_ = static_cast<int>(height);
  format_ = format;
  stride_ = static_cast<int>(stride);
  transparent_ = false;
  colors_ = colors;
  pixels_ = std::move(pixels);
}

// The whole file is built in one buffer and handed to the stream in one
// Write: BITMAPFILEHEADER, BITMAPINFOHEADER, colour table, rows bottom-up.
void TBitmap::SaveToStream(TStream& stream) const {
  const int bits = BitsPerPixel(format_);
  const std::size_t entries = PaletteEntries(format_);
  const std::size_t pixel_offset = kFileHeaderSize + kInfoHeaderSize + entries * kRgbQuadSize;
  const std::size_t row_bytes = static_cast<std::size_t>(stride_);
  const std::size_t rows = static_cast<std::size_t>(height_);
  const std::size_t pixel_bytes = row_bytes * rows;
  const std::size_t file_size = pixel_offset + pixel_bytes;
  if (file_size > UINT32_MAX) throw EInvalidGraphic("Bitmap too large");

  std::vector<std::uint8_t> file(file_size);
  std::uint8_t* p = file.data();
  // BITMAPFILEHEADER
  *p++ = 'B';
  *p++ = 'M';
  PutU32(p, static_cast<std::uint32_t>(file_size));
  PutU16(p, 0);  // reserved
  PutU16(p, 0);  // reserved
  PutU32(p, static_cast<std::uint32_t>(pixel_offset));
  // BITMAPINFOHEADER; a positive height: bottom row first.
  PutU32(p, kInfoHeaderSize);
  PutU32(p, static_cast<std::uint32_t>(width_));
  PutU32(p, static_cast<std::uint32_t>(height_));
  PutU16(p, 1);  // planes
  PutU16(p, static_cast<std::uint32_t>(bits));
  PutU32(p, kBiRgb);
  PutU32(p, static_cast<std::uint32_t>(pixel_bytes));
  PutU32(p, 0);  // horizontal resolution
  PutU32(p, 0);  // vertical resolution
  PutU32(p, 0);  // colours used: the format's full table
  PutU32(p, 0);  // important colours
  for (std::size_t i = 0; i < entries; ++i) {
    const std::uint32_t colour = colors_[i];
    *p++ = static_cast<std::uint8_t>(colour >> 16);  // blue
    *p++ = static_cast<std::uint8_t>(colour >> 8);   // green
    *p++ = static_cast<std::uint8_t>(colour);        // red
    *p++ = 0;
  }
  for (std::size_t row = rows; row-- > 0;) {
    std::memcpy(p, pixels_.data() + row * row_bytes, row_bytes);
    p += row_bytes;
  }
  stream.Write(file.data(), static_cast<std::int64_t>(file.size()));
}

}  // namespace tolvexap
