// Counter images: counting plus drawing, drawing alone, and the PNG, BMP
// and SVG encodings of the counter bitmap.

#include <benchmark/benchmark.h>

#include <string>

#include "bench_support.h"
#include "classlib/bitmap.h"
#include "classlib/exceptions.h"
#include "counter/resources.h"
#include "classlib/streams.h"
#include "counter/counterbitmap.h"
#include "counter/pngsave.h"
#include "counter/svgsave.h"

namespace tolvexap::bench {
namespace {

// Times drawing the counter image and encoding it as PNG, SVG and BMP. RegisterImageBenchmarks
// hands each function to the benchmark library, which calls it later and times its state loop. The
// encoders take one finished bitmap from SampleCounterBitmap before that loop and write it to a
// new memory stream on each pass, so drawing stays out of their figures.
constexpr const char* kSampleText = "000012345";

// The bitmap /png and /bmp send, drawn once outside the timing.
bool SampleCounterBitmap(TBitmap& bitmap, benchmark::State& state) {
  // A failed load or draw becomes a skipped benchmark with the exception's text; the false result
  // makes the caller return before its loop.
  try {
    TBitmap strip;
    strip.LoadFromResourceName(HInstance(), kDigitStripName);
    ComposeCounterBitmap(bitmap, strip, kSampleText);
    return true;
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
    return false;
  }
}

// Counting, loading the strip and drawing: the whole of DrawCounterBitmap.
void BM_DrawCounterBitmap(benchmark::State& state) {
  for (auto _ : state) {
    TBitmap bitmap;
    benchmark::DoNotOptimize(DrawCounterBitmap(bitmap, true, 7));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ComposeCounterBitmap(benchmark::State& state) {
  // Loaded once ahead of the loop, so composition is timed without the resource load that
  // BM_DrawCounterBitmap includes.
  TBitmap strip;
  try {
    strip.LoadFromResourceName(HInstance(), kDigitStripName);
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
    return;
  }
  const std::string text = kSampleText;
  for (auto _ : state) {
    TBitmap bitmap;
    ComposeCounterBitmap(bitmap, strip, text);
    benchmark::DoNotOptimize(bitmap.GetScanLine(0));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SaveBitmapAsPng(benchmark::State& state) {
  TBitmap bitmap;
  if (!SampleCounterBitmap(bitmap, state)) return;
  std::size_t size = 0;
  int result = 0;
  for (auto _ : state) {
    // A new stream each time makes MemorySize the length of one image, not a running total.
    TMemoryStream png;
    // OR keeps a failure to the end: 0 | -1 is -1, and a later 0 leaves it at -1, so one test
    // after the loop is enough.
    result |= SaveBitmapAsPng(bitmap, png);
    size = png.MemorySize();
  }
  if (result != 0) state.SkipWithError("SaveBitmapAsPng returned -1");
  state.SetItemsProcessed(state.iterations());
  // kAvgThreads divides the sum over threads by their number: four threads reporting 500 bytes
  // each give 2000 / 4 = 500, still the size of one image.
  state.counters["png_bytes"] = benchmark::Counter(static_cast<double>(size), benchmark::Counter::kAvgThreads);
}

void BM_SaveBitmapAsSvg(benchmark::State& state) {
  TBitmap bitmap;
  if (!SampleCounterBitmap(bitmap, state)) return;
  std::size_t size = 0;
  int result = 0;
  for (auto _ : state) {
    TMemoryStream svg;
    result |= SaveBitmapAsSvg(bitmap, svg);
    size = svg.MemorySize();
  }
  if (result != 0) state.SkipWithError("SaveBitmapAsSvg returned -1");
  state.SetItemsProcessed(state.iterations());
  state.counters["svg_bytes"] = benchmark::Counter(static_cast<double>(size), benchmark::Counter::kAvgThreads);
}

void BM_SaveBitmapAsBmp(benchmark::State& state) {
  TBitmap bitmap;
  if (!SampleCounterBitmap(bitmap, state)) return;
  std::size_t size = 0;
  for (auto _ : state) {
    TMemoryStream bmp;
    bitmap.SaveToStream(bmp);
    size = bmp.MemorySize();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["bmp_bytes"] = benchmark::Counter(static_cast<double>(size), benchmark::Counter::kAvgThreads);
}

}  // namespace

void RegisterImageBenchmarks(int cores) {
  // Wall time, because waiting for the lock or the disk uses no CPU time and would otherwise be
  // missing from the rate.
  benchmark::RegisterBenchmark("DrawCounterBitmap", BM_DrawCounterBitmap)->UseRealTime();
  benchmark::RegisterBenchmark("ComposeCounterBitmap", BM_ComposeCounterBitmap);
  benchmark::RegisterBenchmark("SaveBitmapAsPng/one_thread", BM_SaveBitmapAsPng);
  // All cores at once: where allocator trimming between images shows.
  benchmark::RegisterBenchmark("SaveBitmapAsPng/all_cores", BM_SaveBitmapAsPng)->Threads(cores)->UseRealTime();
  benchmark::RegisterBenchmark("SaveBitmapAsSvg", BM_SaveBitmapAsSvg);
  benchmark::RegisterBenchmark("SaveBitmapAsBmp", BM_SaveBitmapAsBmp);
}

}  // namespace tolvexap::bench
