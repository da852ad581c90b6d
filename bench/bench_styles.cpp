// Digit styles: one answer in a shipped style (the change check, the
// composition, the encoding) against the built-in answer of the same text
// and format, both measured in this run.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bench_support.h"
#include "classlib/bitmap.h"
#include "classlib/streams.h"
#include "counter/counterbitmap.h"
#include "counter/digitstyle.h"
#include "counter/pngsave.h"
#include "counter/svgsave.h"
#include "web/webrequest.h"

#ifndef TOLVEXAP_BENCH_STYLES
#define TOLVEXAP_BENCH_STYLES ""
#endif

namespace tolvexap::bench {
namespace {

constexpr const char* kSampleText = "000123456";

// The reference: the built-in strip drawn and encoded as the actions do.
void BM_BuiltInAnswer(benchmark::State& state, TStyledFormat format) {
  std::size_t size = 0;
  for (auto _ : state) {
    TMemoryStream out;
    TBitmap bitmap;
    DrawCounterText(bitmap, kSampleText);
    if (format == TStyledFormat::kPng) SaveBitmapAsPng(bitmap, out);
    if (format == TStyledFormat::kSvg) SaveBitmapAsSvg(bitmap, out);
    if (format == TStyledFormat::kBmp) bitmap.SaveToStream(out);
    size = out.MemorySize();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes"] = static_cast<double>(size);
}

void BM_StyledAnswer(benchmark::State& state, TStyledFormat format, std::string style) {
  TRequestFields fields;
  fields.query = "1&style=" + style;
  const TWebRequest request(fields);
  std::size_t size = 0;
  bool drawn = true;
  for (auto _ : state) {
    TMemoryStream out;
    drawn = drawn && SaveInRequestedStyle(request, kSampleText, format, out);
    size = out.MemorySize();
  }
  if (!drawn) state.SkipWithError("the style fell back to the built-in strip");
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes"] = static_cast<double>(size);
}

}  // namespace

void RegisterStyleBenchmarks(int cores) {
  std::error_code ignored;
  std::filesystem::copy(TOLVEXAP_BENCH_STYLES, BenchDataDir() / kStylesDirectoryName,
                        std::filesystem::copy_options::recursive, ignored);
  const std::pair<const char*, TStyledFormat> formats[] = {
      {"png", TStyledFormat::kPng}, {"bmp", TStyledFormat::kBmp}, {"svg", TStyledFormat::kSvg}};
  for (const auto& [name, format] : formats) {
    const std::string prefix = std::string("Styles/") + name + "/";
    benchmark::RegisterBenchmark((prefix + "built-in/one_thread").c_str(), BM_BuiltInAnswer, format);
    benchmark::RegisterBenchmark((prefix + "built-in/all_cores").c_str(), BM_BuiltInAnswer, format)
        ->Threads(cores)
        ->UseRealTime();
    for (const char* style : {"led", "dots", "slant"}) {
      benchmark::RegisterBenchmark((prefix + style + "/one_thread").c_str(), BM_StyledAnswer, format,
                                   std::string(style));
      // Every core through the one table of loaded styles and its lock.
      benchmark::RegisterBenchmark((prefix + style + "/all_cores").c_str(), BM_StyledAnswer, format,
                                   std::string(style))
          ->Threads(cores)
          ->UseRealTime();
    }
  }
}

}  // namespace tolvexap::bench
