// Encodes a bitmap as PNG through libpng into a stream, at the stream's
// current position.
#pragma once

#include <png.h>

namespace tolvexap {

class TBitmap;
class TStream;

// 0 when written, -1 otherwise (unsupported pixel format, allocation or
// libpng failure). Only 8-bit indexed and 32-bit bitmaps are taken.
int SaveBitmapAsPng(const TBitmap& bitmap, TStream& stream);

// libpng's write and flush functions: all output goes to the stream in the
// write structure's I/O pointer.
void PngWriteData(png_structp png, png_bytep data, png_size_t length);
void PngFlushData(png_structp png);

}  // namespace tolvexap
