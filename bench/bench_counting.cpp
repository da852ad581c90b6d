// Counting and logging: the named lock, one counter update (alone, with all
// cores contending as threads and as processes) and the access-log append.

#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bench_support.h"
#include "classlib/datetime.h"
#include "counter/accesslog.h"
#include "counter/counterfile.h"
#include "counter/exclusive.h"
#include "web/webrequest.h"

namespace tolvexap::bench {
namespace {

constexpr std::int32_t kCounter = 7;
constexpr int kUpdatesPerChild = 2000;

// What a typical image request carries into the log.
TRequestFields LoggedRequestFields() {
  TRequestFields fields;
  fields.method = "GET";
  fields.path_info = "/png";
  fields.query = "7";
  fields.remote_addr = "127.0.0.1";
  fields.user_agent = "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0";
  fields.referer = "http://127.0.0.1/index.html";
  return fields;
}

// The counter file exists before timing starts: the first update creates it.
void EnsureCounterFile() {
  TExclusiveLock lock;
  UpdateCounter(lock, false, kCounter);
}

void BM_ExclusiveLock(benchmark::State& state) {
  for (auto _ : state) {
    TExclusiveLock lock;
    benchmark::DoNotOptimize(lock.Lock());
    lock.Unlock();
  }
  state.SetItemsProcessed(state.iterations());
}

// One visit's count, as DrawCounterBitmap and the text action make it: a
// lock object of its own per call.
void BM_UpdateCounter(benchmark::State& state) {
  if (state.thread_index() == 0) EnsureCounterFile();
  for (auto _ : state) {
    TExclusiveLock lock;
    benchmark::DoNotOptimize(UpdateCounter(lock, true, kCounter));
  }
  state.SetItemsProcessed(state.iterations());
}

// The same from separate processes, as Apache's children do it: each
// iteration forks n children that start together and make k updates each.
void BM_UpdateCounterProcesses(benchmark::State& state) {
  const int children = static_cast<int>(state.range(0));
  EnsureCounterFile();
  for (auto _ : state) {
    int gate[2];
    if (::pipe(gate) != 0) {
      state.SkipWithError("pipe failed");
      break;
    }
    std::vector<pid_t> pids;
    for (int i = 0; i < children; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::close(gate[1]);
        char byte;
        (void)::read(gate[0], &byte, 1);  // returns at EOF: the start signal
        int failures = 0;
        for (int k = 0; k < kUpdatesPerChild; ++k) {
          TExclusiveLock lock;
          if (UpdateCounter(lock, true, kCounter) == "000000000") ++failures;
        }
        ::_exit(failures == 0 ? 0 : 1);
      }
      if (pid > 0) pids.push_back(pid);
    }
    ::close(gate[0]);
    auto start = std::chrono::steady_clock::now();
    ::close(gate[1]);
    bool all_ok = static_cast<int>(pids.size()) == children;
    for (pid_t pid : pids) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      all_ok = all_ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(elapsed);
    if (!all_ok) {
      state.SkipWithError("a child failed to fork or lost an update");
      break;
    }
  }
  const double updates = static_cast<double>(state.iterations()) * children * kUpdatesPerChild;
  state.counters["updates_per_second"] = benchmark::Counter(updates, benchmark::Counter::kIsRate);
}

void BM_WriteAccessLogAt(benchmark::State& state) {
  const TWebRequest request(LoggedRequestFields());
  const TDateTime when = Now();
  const std::string text = CounterText(42);
  for (auto _ : state) {
    WriteAccessLogAt(when, request, kCounter, text);
  }
  state.SetItemsProcessed(state.iterations());
}

// The counting half of /png and /dmy: the update, then the log append, each
// under its own lock object, as the actions do it.
void BM_UpdateCounterAndLog(benchmark::State& state) {
  if (state.thread_index() == 0) EnsureCounterFile();
  const TWebRequest request(LoggedRequestFields());
  for (auto _ : state) {
    std::string text;
    {
      TExclusiveLock lock;
      text = UpdateCounter(lock, true, kCounter);
    }
    WriteAccessLog(request, kCounter, text);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

void RegisterCountingBenchmarks(int cores) {
  benchmark::RegisterBenchmark("ExclusiveLock/construct_lock_unlock_destroy", BM_ExclusiveLock);
  benchmark::RegisterBenchmark("UpdateCounter/one_thread", BM_UpdateCounter)->UseRealTime();
  benchmark::RegisterBenchmark("UpdateCounter/all_cores", BM_UpdateCounter)->Threads(cores)->UseRealTime();
  benchmark::RegisterBenchmark("UpdateCounter/processes", BM_UpdateCounterProcesses)
      ->Arg(cores)
      ->ArgName("children")
      ->UseManualTime()
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("WriteAccessLogAt", BM_WriteAccessLogAt)->UseRealTime();
  benchmark::RegisterBenchmark("UpdateCounterAndLog/one_thread", BM_UpdateCounterAndLog)->UseRealTime();
  benchmark::RegisterBenchmark("UpdateCounterAndLog/all_cores", BM_UpdateCounterAndLog)->Threads(cores)->UseRealTime();
}

}  // namespace tolvexap::bench
