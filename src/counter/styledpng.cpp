#include "counter/styledpng.h"

#include <csetjmp>
#include <cstdlib>
#include <memory>
#include <new>

#include "classlib/streams.h"

namespace tolvexap {
namespace {

// zlib's working memory for each image (some 256 KB), freed as the image
// ends, made glibc give the top of a thread's heap back and take it again
// for the next one: a madvise per answer, which stalls every thread at
// once. A few blocks kept per thread are reused instead; each knows its size.
struct alignas(std::max_align_t) BlockHeader {
  std::size_t size;
};
constexpr std::size_t kKeptBlocks = 16;

class ThreadBlocks {
 public:
  ThreadBlocks() = default;
  ~ThreadBlocks() {
    for (std::size_t i = 0; i < count_; ++i) std::free(kept_[i]);
  }
  ThreadBlocks(const ThreadBlocks&) = delete;
  ThreadBlocks& operator=(const ThreadBlocks&) = delete;

  void* Take(std::size_t size) {
    for (std::size_t i = 0; i < count_; ++i) {
      if (kept_[i]->size == size) {
        BlockHeader* block = kept_[i];
        kept_[i] = kept_[--count_];
        return block + 1;
      }
    }
    auto* block = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
    if (block == nullptr) return nullptr;
    block->size = size;
    return block + 1;
  }

  void Give(void* memory) {
    if (memory == nullptr) return;
    BlockHeader* block = static_cast<BlockHeader*>(memory) - 1;
    if (count_ == kKeptBlocks) {
      std::free(block);
      return;
    }
    kept_[count_++] = block;
  }

 private:
  BlockHeader* kept_[kKeptBlocks] = {};
  std::size_t count_ = 0;
};

ThreadBlocks& Blocks() {
  thread_local ThreadBlocks blocks;
  return blocks;
}

png_voidp PngMalloc(png_structp, png_alloc_size_t size) { return Blocks().Take(size); }
void PngFree(png_structp, png_voidp memory) { Blocks().Give(memory); }

void PngWrite(png_structp png, png_bytep data, png_size_t length) {
  auto* stream = static_cast<TStream*>(png_get_io_ptr(png));
  // No exception may cross libpng's C frames: a libpng error instead,
  // raised outside the handler.
  bool failed = false;
  try {
    failed = stream->Write(data, static_cast<std::int64_t>(length)) != static_cast<std::int64_t>(length);
  } catch (...) {
    failed = true;
  }
  if (failed) png_error(png, "stream write failed");
}

void PngFlush(png_structp) {}

// The calls in their fixed order. The recovery point lives in this frame,
// which holds no object with a destructor, so a longjmp out of libpng skips
// nothing; png and info are not changed after setjmp.
int Encode(const TPngPlan& plan, png_bytepp rows, TStream& stream) {
  png_structp png = png_create_write_struct_2(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr, nullptr, PngMalloc,
                                              PngFree);
  if (png == nullptr) return -1;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return -1;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return -1;
  }
  png_set_write_fn(png, &stream, PngWrite, PngFlush);
  png_set_IHDR(png, info, plan.width, plan.height, plan.bit_depth, plan.colour_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
  if (plan.colour_type == PNG_COLOR_TYPE_PALETTE) {
    png_set_PLTE(png, info, plan.palette.data(), static_cast<int>(plan.palette.size()));
    if (!plan.alpha.empty()) {
      png_set_tRNS(png, info, plan.alpha.data(), static_cast<int>(plan.alpha.size()), nullptr);
    }
  }
  png_write_info(png, info);
  // Rows of a byte per index, packed to the bit depth by libpng.
  if (plan.bit_depth < 8) png_set_packing(png);
  png_write_image(png, rows);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return 0;
}

}  // namespace

int WritePlannedPng(const TPngPlan& plan, TStream& stream) {
  if (plan.width == 0 || plan.height == 0 || plan.pixels == nullptr) return -1;
  std::unique_ptr<png_bytep[]> rows(new (std::nothrow) png_bytep[plan.height]);
  if (rows == nullptr) return -1;
  for (png_uint_32 y = 0; y < plan.height; ++y) rows[y] = const_cast<png_bytep>(plan.pixels + y * plan.stride);
  return Encode(plan, rows.get(), stream);
}

}  // namespace tolvexap
