// The class library's bitmap, as small as the counter needs: device-
// independent pixels kept top row first, an 8-bit colour table, loading from
// a DIB resource and saving as a Windows BMP file.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "classlib/resources.h"
#include "classlib/streams.h"

namespace tolvexap {

// Values as GetPixelFormat reports them. The PNG writer takes pf8bit and
// pf32bit and refuses every other value.
enum TPixelFormat : int {
  pfDevice = 0,
  pf8bit = 1,
  pf24bit = 2,
  pf32bit = 3,
  pf1bit = 4,
};

class TBitmap {
 public:
  TBitmap() = default;  // empty: 0 x 0, pf8bit, all-zero colour table
  TBitmap(const TBitmap&) = delete;
  TBitmap& operator=(const TBitmap&) = delete;

  // Becomes the named RT_BITMAP resource (a DIB without file header) of the
  // module. Raises EResNotFound when it is absent, EInvalidGraphic when it
  // cannot be parsed; the bitmap is unchanged then.
  void LoadFromResourceName(HINSTANCE instance, const char* name);
  // Becomes the bitmap of a DIB (BITMAPINFOHEADER, colour table, pixels;
  // bottom-up or top-down rows). Raises EInvalidGraphic for anything it
  // cannot read in full; the bitmap is unchanged then.
  void LoadFromDIB(std::span<const std::uint8_t> bytes);

  int Width() const { return width_; }
  int Height() const { return height_; }
  // Keep the other dimension, the pixel format and the colour table; pixels
  // inside the kept area are kept, new ones are 0.
  void SetWidth(int width);
  void SetHeight(int height);

  TPixelFormat GetPixelFormat() const { return format_; }
  // Reformats the pixels to zero bytes of the new format.
  void SetPixelFormat(TPixelFormat format);

  // Becomes a copy of source: size, pixel format, colour table, pixels and
  // the transparency flag.
  void Assign(const TBitmap& source);
  // Becomes source's height, pixel format, colour table and transparency
  // flag at another width, every pixel 0: Assign then SetWidth, without
  // copying pixels that are to be overwritten.
  void AssignShape(const TBitmap& source, int width);

  // Row 0 is the top row. REQUIRES: 0 <= row < Height().
  std::uint8_t* GetScanLine(int row);
  const std::uint8_t* GetScanLine(int row) const;
  // Bytes per stored row (rounded up to 4).
  int RowStride() const { return stride_; }

  // 256 entries, each 0x00BBGGRR: red in the lowest byte.
  std::array<std::uint32_t, 256>& ColorTable() { return colors_; }
  const std::array<std::uint32_t, 256>& ColorTable() const { return colors_; }

  bool Transparent() const { return transparent_; }
  void SetTransparent(bool value) { transparent_ = value; }

  // Writes a complete BMP file at the stream's current position. 8-bit:
  // BITMAPINFOHEADER, 256-entry colour table, rows bottom-up padded to 4.
  void SaveToStream(TStream& stream) const;

 private:
  static int StrideFor(int width, TPixelFormat format);
  void Reshape(int width, int height);

  int width_ = 0;
  int height_ = 0;
  TPixelFormat format_ = pf8bit;
  int stride_ = 0;
  bool transparent_ = false;
  std::array<std::uint32_t, 256> colors_{};
  std::vector<std::uint8_t> pixels_;  // top row first
};

}  // namespace tolvexap
