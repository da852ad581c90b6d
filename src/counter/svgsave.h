// Writes a bitmap as an SVG image into a stream, at the stream's current
// position: every pixel a square of one user unit in its own colour, so the
// picture stays sharp at whatever size a page gives it.
#pragma once

namespace tolvexap {

class TBitmap;
class TStream;

// 0 when written, -1 otherwise (unsupported pixel format, no pixels,
// allocation failure, a short or failing write). Takes what the PNG writer
// takes: 8-bit indexed and 32-bit bitmaps; an 8-bit bitmap marked transparent
// leaves the pixels of index 0 out. The image is Width() by Height() user
// units, and as many CSS pixels unless the page sizes it.
int SaveBitmapAsSvg(const TBitmap& bitmap, TStream& stream);

}  // namespace tolvexap
