// The spool's append: one hit kept under the lock, synced to the disk
// before it returns (one fdatasync for the threads that append together),
// beside the same append left to the system to write: what durability costs.

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <string>

#include "bench_support.h"
#include "counter/exclusive.h"
#include "store/spool.h"

namespace tolvexap::bench {
namespace {

TSpoolEntry LoggedHit() {
  TSpoolEntry entry;
  entry.number = 7;
  entry.when = 1766000000;
  entry.month = "202612";
  entry.head = "2026/12/18 10:00:00 7/";
  entry.tail = "\nIP = 127.0.0.1\nAGENT = Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\n\n";
  return entry;
}

// state.range(0): 1 durable, 0 not.
void BM_SpoolAppend(benchmark::State& state) {
  if (state.thread_index() == 0) {
    ::unlink(SpoolPath().c_str());
    SetSpoolDurable(state.range(0) != 0);
  }
  const TSpoolEntry hit = LoggedHit();
  TExclusiveLock lock;
  for (auto _ : state) {
    if (AppendToSpool(lock, hit, kDefaultSpoolLimit) != TSpoolAppend::kAppended) {
      state.SkipWithError("the append failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    SetSpoolDurable(true);
    ::unlink(SpoolPath().c_str());
  }
}

}  // namespace

void RegisterSpoolBenchmarks(int cores) {
  for (const int threads : {1, cores}) {
    benchmark::RegisterBenchmark(threads == 1 ? "SpoolAppend/one_thread" : "SpoolAppend/all_cores", BM_SpoolAppend)
        ->ArgName("durable")
        ->Arg(1)
        ->Arg(0)
        ->Threads(threads)
        ->UseRealTime();
  }
}

}  // namespace tolvexap::bench
