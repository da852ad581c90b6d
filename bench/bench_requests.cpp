// One request of each action through the application, in-process: the
// framework's dispatch and pool, the handler, and draining the body as a
// host would. No network.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <chrono>
#include <string>

#include "bench_support.h"
#include "hostsetup/binding.h"
#include "classlib/streams.h"
#include "web/webrequest.h"

namespace tolvexap::bench {
namespace {

TRequestFields RequestFor(const char* path) {
  TRequestFields fields;
  fields.method = "GET";
  fields.path_info = path;
  fields.query = "7";
  fields.remote_addr = "127.0.0.1";
  fields.user_agent = "wrk";
  return fields;
}

// Reads the body the way a host sends it; returns its length.
std::int64_t DrainBody(TWebResponse& response) {
  TStream* stream = response.ContentStream();
  if (stream == nullptr) return static_cast<std::int64_t>(response.Content().size());
  std::array<char, 4096> buffer;
  std::int64_t total = 0;
  for (std::int64_t got; (got = stream->Read(buffer.data(), buffer.size())) > 0;) total += got;
  return total;
}

void BM_Request(benchmark::State& state, const char* path) {
  const TRequestFields fields = RequestFor(path);
  TWebApplication& app = Application();
  std::int64_t body = 0;
  for (auto _ : state) {
    TRequestFields copy = fields;
    TWebResponse response;
    app.Serve(copy, response, TWait::For(std::chrono::seconds(10)));
    body = DrainBody(response);
    if (response.StatusCode() != 200) {
      const std::string message = std::string(path) + " answered status " + std::to_string(response.StatusCode());
      state.SkipWithError(message.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["body_bytes"] = benchmark::Counter(static_cast<double>(body), benchmark::Counter::kAvgThreads);
}

}  // namespace

void RegisterRequestBenchmarks(int cores) {
  for (const char* path : {"/text", "/bmp", "/png", "/svg", "/dmy", "/info"}) {
    const std::string name = std::string("Request") + path;
    benchmark::RegisterBenchmark((name + "/one_thread").c_str(), BM_Request, path)->UseRealTime();
    // More threads than the pool's 32 instances would measure 503 pages.
    benchmark::RegisterBenchmark((name + "/all_cores").c_str(), BM_Request, path)
        ->Threads(cores < 32 ? cores : 32)
        ->UseRealTime();
  }
}

}  // namespace tolvexap::bench
