// The style file decoder over any bytes: it refuses with a reason, or
// yields ten glyphs of one width within the bounds, every pixel readable,
// which the three answer encoders take and the PNG answer decodes back to.
#include <png.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "classlib/streams.h"
#include "counter/digitstyle.h"

namespace {

using tolvexap::TRgbaImage;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_stylefile: %s\n", what);
  std::abort();
}

// Sums every byte so ASan sees each one read.
std::uint32_t Touch(const TRgbaImage& image) {
  std::uint32_t sum = 0;
  for (const std::uint8_t byte : image.rgba) sum += byte;
  return sum;
}

// The input with every whole chunk's CRC made right, so that mutations
// reach past libpng's CRC check into the chunks themselves.
std::vector<std::uint8_t> WithChunkCrcs(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> bytes(data, data + size);
  for (std::size_t at = 8; at + 12 <= bytes.size();) {
    const std::size_t length = (std::size_t{bytes[at]} << 24) | (std::size_t{bytes[at + 1]} << 16) |
                               (std::size_t{bytes[at + 2]} << 8) | bytes[at + 3];
    if (length > bytes.size() - at - 12) break;
    const auto crc = static_cast<std::uint32_t>(::crc32(0, bytes.data() + at + 4, static_cast<uInt>(length + 4)));
    for (int i = 0; i < 4; ++i) bytes[at + 8 + length + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    at += length + 12;
  }
  return bytes;
}

void Check(std::span<const std::uint8_t> input);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Check(std::span<const std::uint8_t>(data, size));
  Check(WithChunkCrcs(data, size));
  return 0;
}

namespace {

void Check(std::span<const std::uint8_t> input) {
  const tolvexap::TStyleDecoding decoded = tolvexap::DecodeStylePng(input);
  if (decoded.glyphs == nullptr) {
    if (decoded.refusal.empty()) Fail("refused without a reason");
    for (const char c : decoded.refusal) {
      if (c < 0x20 || c > 0x7e) Fail("reason is not one printable line");
    }
    return;
  }
  const TRgbaImage& glyphs = *decoded.glyphs;
  if (!decoded.refusal.empty()) Fail("glyphs with a refusal");
  if (glyphs.width <= 0 || glyphs.height <= 0 || glyphs.width > static_cast<int>(tolvexap::kMaxStyleWidth) ||
      glyphs.height > static_cast<int>(tolvexap::kMaxStyleHeight)) {
    Fail("size outside the bounds");
  }
  if (glyphs.width % tolvexap::kStyleGlyphs != 0) Fail("width not ten glyphs");
  if (glyphs.rgba.size() != static_cast<std::size_t>(glyphs.width) * static_cast<std::size_t>(glyphs.height) * 4) {
    Fail("pixel buffer not width x height x 4");
  }
  volatile std::uint32_t sink = Touch(glyphs);
  (void)sink;

  // What a hit does with it: each encoder takes it, and the PNG answer reads
  // back as the same nine cells.
  const std::string text = "012345678";
  const TRgbaImage cells = tolvexap::ComposeStyled(glyphs, text);
  tolvexap::TMemoryStream png;
  tolvexap::TMemoryStream bmp;
  tolvexap::TMemoryStream svg;
  if (tolvexap::SaveStyledPng(cells, png) != 0) Fail("PNG answer not written");
  if (tolvexap::SaveStyledBmp(cells, bmp) != 0) Fail("BMP answer not written");
  if (tolvexap::SaveStyledSvg(*tolvexap::MakeDigitStyle(decoded.glyphs), text, svg) != 0) Fail("SVG answer not written");
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, png.Memory(), png.MemorySize()) == 0) Fail("own PNG answer unread");
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> back(PNG_IMAGE_SIZE(image));
  if (image.width != static_cast<png_uint_32>(cells.width) || image.height != static_cast<png_uint_32>(cells.height) ||
      back.size() != cells.rgba.size()) {
    png_image_free(&image);
    Fail("own PNG answer has another size");
  }
  if (png_image_finish_read(&image, nullptr, back.data(), 0, nullptr) == 0) Fail("own PNG answer not decoded");
  for (std::size_t i = 0; i < cells.rgba.size(); i += 4) {
    if (back[i + 3] != cells.rgba[i + 3]) Fail("PNG answer alpha differs");
    if (cells.rgba[i + 3] != 0 &&
        (back[i] != cells.rgba[i] || back[i + 1] != cells.rgba[i + 1] || back[i + 2] != cells.rgba[i + 2])) {
      Fail("PNG answer colour differs");
    }
  }
}

}  // namespace
