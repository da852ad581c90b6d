// Encodes a bitmap as PNG through libpng into a stream, at the stream's
// current position.
#pragma once

namespace tolvexap {

class TBitmap;
class TStream;

// 0 when written, -1 otherwise (unsupported pixel format, allocation or
// libpng failure). Only 8-bit indexed and 32-bit bitmaps are taken.
int SaveBitmapAsPng(const TBitmap& bitmap, TStream& stream);

}  // namespace tolvexap
