#include "classlib/bitmap.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "classlib/dibformat.h"
#include "classlib/exceptions.h"

namespace tolvexap {
namespace {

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

[[noreturn]] void InvalidDib(const char* why) { throw EInvalidGraphic(std::string("Invalid bitmap: ") + why); }

// A DIB's header and colour table size, each checked against the bytes that
// came with it.
struct DibLayout {
  int width = 0;
  int height = 0;  // rows, whatever order they are stored in
  bool bottom_up = true;
  TPixelFormat format = pf8bit;
  std::size_t header_size = 0;      // the colour table starts here
  std::size_t palette_entries = 0;  // colour-table entries the format uses
  std::size_t pixel_offset = 0;     // past the whole stored colour table
  std::size_t stride = 0;           // bytes per stored row
};

TPixelFormat FormatOfBitCount(std::uint16_t bits) {
  switch (bits) {
    case 1:
      return pf1bit;
    case 8:
      return pf8bit;
    case 24:
      return pf24bit;
    case 32:
      return pf32bit;
    default:
      InvalidDib("bits per pixel");
  }
}

// Every size and offset is checked against the span before it is used: the
// input may be anything.
DibLayout ParseDibHeader(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* base = bytes.data();
  if (bytes.size() < dib::kInfoHeaderSize) InvalidDib("truncated header");
  const std::uint32_t header_size = GetU32(base + dib::kHeaderSizeAt);
  const std::int64_t width = GetI32(base + dib::kWidthAt);
  const std::int64_t signed_height = GetI32(base + dib::kHeightAt);
  const std::uint16_t planes = GetU16(base + dib::kPlanesAt);
  const std::uint16_t bits = GetU16(base + dib::kBitCountAt);
  const std::uint32_t compression = GetU32(base + dib::kCompressionAt);
  const std::uint32_t colours_used = GetU32(base + dib::kColoursUsedAt);

  // Later header versions extend BITMAPINFOHEADER; their extra fields are
  // not needed for uncompressed pixels.
  if (header_size < dib::kInfoHeaderSize || header_size > bytes.size()) InvalidDib("bad header size");
  if (planes != 1) InvalidDib("planes");
  if (compression != dib::kBiRgb) InvalidDib("compressed");
  const TPixelFormat format = FormatOfBitCount(bits);
  const std::int64_t height = signed_height < 0 ? -signed_height : signed_height;
  if (width <= 0 || width > kMaxDibDimension || height == 0 || height > kMaxDibDimension) InvalidDib("dimensions");

  // The colour table follows the header: colours_used entries, 0 meaning
  // the format's full table. Truecolour DIBs may carry one too; skip it.
  const std::size_t full_table = PaletteEntries(format);
  if (colours_used > dib::kMaxPaletteEntries || (full_table != 0 && colours_used > full_table)) {
    InvalidDib("colour table size");
  }
  const std::size_t entries = colours_used != 0 ? colours_used : full_table;
  const std::size_t table_bytes = entries * dib::kRgbQuadSize;
  if (table_bytes > bytes.size() - header_size) InvalidDib("truncated colour table");

  const std::size_t pixel_offset = header_size + table_bytes;
  const std::int64_t stride = RowBytes(width, bits);
  const std::int64_t pixel_bytes = stride * height;
  if (static_cast<std::uint64_t>(pixel_bytes) > bytes.size() - pixel_offset) InvalidDib("truncated pixels");

  DibLayout layout;
  layout.width = static_cast<int>(width);
  layout.height = static_cast<int>(height);
  layout.bottom_up = signed_height > 0;
  layout.format = format;
  layout.header_size = header_size;
  layout.palette_entries = std::min(entries, full_table);
  layout.pixel_offset = pixel_offset;
  layout.stride = static_cast<std::size_t>(stride);
  return layout;
}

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

void TBitmap::AssignShape(const TBitmap& source, int width) {
  width = std::max(width, 0);
  const int stride = StrideFor(width, source.format_);
  pixels_.assign(static_cast<std::size_t>(stride) * static_cast<std::size_t>(source.height_), 0);
  width_ = width;
  height_ = source.height_;
  format_ = source.format_;
  stride_ = stride;
  transparent_ = source.transparent_;
  colors_ = source.colors_;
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
  const std::span<const std::uint8_t> resource = FindResource(instance, resource_name, RT_BITMAP);
  if (resource.empty()) throw EResNotFound("Resource " + std::string(resource_name) + " not found");
  LoadFromDIB(resource);
}

void TBitmap::LoadFromDIB(std::span<const std::uint8_t> bytes) {
  const DibLayout layout = ParseDibHeader(bytes);

  // Build the new state aside, so a failure leaves the bitmap as it was.
  std::array<std::uint32_t, 256> colors{};
  const std::uint8_t* quad = bytes.data() + layout.header_size;
  for (std::size_t i = 0; i < layout.palette_entries; ++i, quad += dib::kRgbQuadSize) {
    colors[i] = std::uint32_t{quad[2]} | std::uint32_t{quad[1]} << 8 | std::uint32_t{quad[0]} << 16;
  }
  const std::size_t row_bytes = layout.stride;
  const std::size_t rows = static_cast<std::size_t>(layout.height);
  const std::uint8_t* stored_pixels = bytes.data() + layout.pixel_offset;
  std::vector<std::uint8_t> pixels(row_bytes * rows);
  for (std::size_t row = 0; row < rows; ++row) {
    const std::size_t stored = layout.bottom_up ? rows - 1 - row : row;
    std::memcpy(pixels.data() + row * row_bytes, stored_pixels + stored * row_bytes, row_bytes);
  }

  width_ = layout.width;
  height_ = layout.height;
  format_ = layout.format;
  stride_ = static_cast<int>(layout.stride);
  transparent_ = false;
  colors_ = colors;
  pixels_ = std::move(pixels);
}

// The whole file is built in one buffer and handed to the stream in one
// Write: BITMAPFILEHEADER, BITMAPINFOHEADER, colour table, rows bottom-up.
void TBitmap::SaveToStream(TStream& stream) const {
  const int bits = BitsPerPixel(format_);
  const std::size_t entries = PaletteEntries(format_);
  const std::size_t pixel_offset = dib::kFileHeaderSize + dib::kInfoHeaderSize + entries * dib::kRgbQuadSize;
  const std::size_t row_bytes = static_cast<std::size_t>(stride_);
  const std::size_t rows = static_cast<std::size_t>(height_);
  const std::size_t pixel_bytes = row_bytes * rows;
  const std::size_t file_size = pixel_offset + pixel_bytes;
  if (file_size > UINT32_MAX) throw EInvalidGraphic("Bitmap too large");

  std::vector<std::uint8_t> file(file_size);
  const std::span<std::uint8_t> out(file);
  out[dib::kSignatureAt] = 'B';
  out[dib::kSignatureAt + 1] = 'M';
  dib::StoreU32(out, dib::kFileSizeAt, static_cast<std::uint32_t>(file_size));
  dib::StoreU32(out, dib::kPixelOffsetAt, static_cast<std::uint32_t>(pixel_offset));
  // A positive height: bottom row first.
  dib::WriteInfoHeader(out.subspan<dib::kFileHeaderSize, dib::kInfoHeaderSize>(),
                       {.width = width_,
                        .height = height_,
                        .bit_count = static_cast<std::uint16_t>(bits),
                        .image_size = static_cast<std::uint32_t>(pixel_bytes)});
  std::uint8_t* p = file.data() + dib::kFileHeaderSize + dib::kInfoHeaderSize;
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
