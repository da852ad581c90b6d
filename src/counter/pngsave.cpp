#include "counter/pngsave.h"

#include <png.h>

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "classlib/bitmap.h"
#include "classlib/streams.h"

namespace tolvexap {
namespace {

constexpr int kPaletteEntries = 256;
constexpr int kBitDepth = 8;

// What the libpng calls need, prepared by SaveBitmapAsPng: plain pointers and
// values only, because libpng leaves its calls with longjmp on errors.
struct PngJob {
  TStream* stream;
  png_uint_32 width;
  png_uint_32 height;
  int color_type;                // PNG_COLOR_TYPE_PALETTE or PNG_COLOR_TYPE_RGB
  png_bytepp rows;               // one PNG row per bitmap row, top first
  png_const_colorp palette;      // palette case only
  bool transparent;              // palette case only: index 0 transparent
};

// libpng frees zlib's working memory (some 150 KB) as each image ends. Freed
// onto the top of the heap, it makes glibc trim the heap and map it again for
// the next image, every time; with many threads that stalls every core and
// costs over half the encoding time. One block per thread, taken while that
// memory is still in use and so placed above it, keeps it off the top: the
// next image reuses it in place. Local to this file: no allocator setting,
// no change to the libpng calls. Where the block lands lower (a fragmented
// heap), nothing is lost but the trick.
constexpr std::size_t kHeapPinSize = 64 * 1024;  // beyond small free chunks, below mmap's threshold

void PinHeapTop() {
  thread_local std::unique_ptr<std::byte[]> pin;
  if (pin == nullptr) pin.reset(new (std::nothrow) std::byte[kHeapPinSize]);
}

// libpng's write and flush functions: all output goes to the stream in the
// write structure's I/O pointer.
void PngWriteData(png_structp png, png_bytep data, png_size_t length) {
  auto* stream = static_cast<TStream*>(png_get_io_ptr(png));
  if (stream == nullptr) return;
  // An exception must not cross libpng's C frames: turn it into a libpng
  // error, raised outside the handler.
  bool failed = false;
  try {
    stream->Write(data, static_cast<std::int64_t>(length));  // a short write goes unnoticed
  } catch (...) {
    failed = true;
  }
  if (failed) png_error(png, "stream write failed");
}

void PngFlushData(png_structp /*png*/) {}

// libpng's calls, in their fixed order. The recovery point lives in this
// frame, which holds no object with a destructor, so a longjmp out of libpng
// skips nothing; png and info are not changed after setjmp.
int EncodePng(const PngJob& job) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return -1;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return -1;
  }
  // libpng errors (a zero width, a failing stream) end here instead of
  // ending the process.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return -1;
  }

  png_set_write_fn(png, job.stream, PngWriteData, PngFlushData);
  png_set_IHDR(png, info, job.width, job.height, kBitDepth, job.color_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (job.color_type == PNG_COLOR_TYPE_PALETTE) {
    png_set_packing(png);
    png_set_PLTE(png, info, job.palette, kPaletteEntries);
    if (job.transparent) {
      // Index 0 fully transparent; libpng keeps its own copy.
      png_byte alpha[1] = {0};
      png_set_tRNS(png, info, alpha, 1, nullptr);
    }
  }
  png_write_info(png, info);
  png_write_image(png, job.rows);
  png_write_end(png, info);

  PinHeapTop();
  png_destroy_write_struct(&png, &info);
  return 0;
}

}  // namespace

int SaveBitmapAsPng(const TBitmap& bitmap, TStream& stream) {
  const TPixelFormat format = bitmap.GetPixelFormat();
  if (format != pf8bit && format != pf32bit) return -1;

  const std::size_t width = static_cast<std::size_t>(bitmap.Width());
  const std::size_t height = static_cast<std::size_t>(bitmap.Height());
  // Row table, all null at first.
  std::unique_ptr<png_bytep[]> rows(new (std::nothrow) png_bytep[height]());
  if (rows == nullptr) return -1;

  // 8-bit rows are the bitmap's own: libpng reads width bytes of each and
  // never writes them. 32-bit rows are converted into one block, cut into
  // a buffer per row of width * 3 bytes.
  std::unique_ptr<png_byte[]> pixels;
  if (format == pf8bit) {
    for (std::size_t r = 0; r < height; ++r) {
      rows[r] = const_cast<png_bytep>(bitmap.GetScanLine(static_cast<int>(r)));
    }
  } else {
    const std::size_t row_size = width * 3;
    pixels.reset(new (std::nothrow) png_byte[row_size * height]);
    if (pixels == nullptr) return -1;
    for (std::size_t r = 0; r < height; ++r) {
      png_bytep out = pixels.get() + r * row_size;
      const std::uint8_t* in = bitmap.GetScanLine(static_cast<int>(r));
      rows[r] = out;
      // Memory order blue, green, red, x becomes red, green, blue.
      for (std::size_t j = 0; j < width; ++j) {
        out[3 * j] = in[4 * j + 2];
        out[3 * j + 1] = in[4 * j + 1];
        out[3 * j + 2] = in[4 * j];
      }
    }
  }

  // Palette from the full colour table: red is the lowest byte.
  png_color palette[kPaletteEntries] = {};
  if (format == pf8bit) {
    const auto& table = bitmap.ColorTable();
    for (int i = 0; i < kPaletteEntries; ++i) {
      const std::uint32_t entry = table[static_cast<std::size_t>(i)];
      palette[i].red = static_cast<png_byte>(entry);
      palette[i].green = static_cast<png_byte>(entry >> 8);
      palette[i].blue = static_cast<png_byte>(entry >> 16);
    }
  }

  const PngJob job{&stream,
                   static_cast<png_uint_32>(width),
                   static_cast<png_uint_32>(height),
                   format == pf8bit ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB,
                   rows.get(),
                   palette,
                   bitmap.Transparent()};
  return EncodePng(job);
}

}  // namespace tolvexap
