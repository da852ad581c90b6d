// The PNG writer of styled answers: libpng's low-level calls, with the
// blocks libpng and zlib ask for kept per thread between answers.
#pragma once

#include <png.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tolvexap {

class TStream;

// One image as the writer takes it: a byte per sample, rows top first.
struct TPngPlan {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int colour_type = PNG_COLOR_TYPE_RGB;  // PALETTE, RGB or RGB_ALPHA
  int bit_depth = 8;                     // below 8 only for PALETTE: packed by libpng
  const std::uint8_t* pixels = nullptr;
  std::size_t stride = 0;
  std::vector<png_color> palette;
  std::vector<png_byte> alpha;  // tRNS: the first entries' alpha, the rest opaque
};

// 0 when written, -1 otherwise; tagged sRGB.
int WritePlannedPng(const TPngPlan& plan, TStream& stream);

}  // namespace tolvexap
