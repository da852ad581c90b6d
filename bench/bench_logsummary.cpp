// The month's log read back: tolvexapctl's streaming reader over a log of a
// million records written by the hosts' own formatter, with and without the
// summary's counting, and with the report's counting and page. The file is
// made once and then read from the page cache, so the figures are the
// reader's, not the disk's.

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "bench_support.h"
#include "ctl/logreader.h"
#include "ctl/logreport.h"
#include "ctl/logsummary.h"
#include "classlib/datetime.h"
#include "classlib/descriptor.h"
#include "counter/accesslog.h"
#include "counter/counterfile.h"
#include "web/webrequest.h"

namespace tolvexap::bench {
namespace {

constexpr int kRecords = 1000000;
constexpr int kYear = 2026;
constexpr int kMonth = 3;

// A mix like a small site's month: a few agents, a few thousand referers
// and a tail of one-off ones, every counter, every day.
std::string MakeLog() {
  const std::filesystem::path path = BenchDataDir() / "a_202603.log";
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) throw std::system_error(errno, std::generic_category(), "fopen " + path.string());
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(out, std::fclose);
  static const char* const kAgents[] = {
      "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0",
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Safari/537.36",
      "Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148",
      "curl/8.5.0",
  };
  std::uint32_t state = 2463534242u;
  const auto next = [&state] {  // xorshift: the same log every run
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  for (int i = 0; i < kRecords; ++i) {
    TRequestFields fields;
    fields.remote_addr = "192.0.2." + std::to_string(next() % 250);
    fields.user_agent = kAgents[next() % std::size(kAgents)];
    const std::uint32_t pick = next() % 100;
    if (pick < 80) {
      fields.referer = "http://www.example.org/pages/" + std::to_string(next() % 3000) + ".html";
    } else if (pick < 90) {
      fields.referer = "http://search.example/?q=" + std::to_string(next());
    }
    const TDateTime when{kYear, kMonth, 1 + i / (kRecords / 31 + 1), (i / 1000) % 24, (i / 60) % 60, i % 60};
    const std::string record = FormatAccessLogRecord(when, TWebRequest(std::move(fields)),
                                                     static_cast<std::int32_t>(next() % kSlotCount),
                                                     CounterText(i % (kCounterMax + 1)));
    if (std::fwrite(record.data(), 1, record.size(), out) != record.size()) {
      throw std::system_error(errno, std::generic_category(), "fwrite " + path.string());
    }
  }
  return path.string();
}

const std::string& LogPath() {
  static const std::string path = MakeLog();
  return path;
}

class Discard : public ctl::LogVisitor {
 public:
  void OnRecord(const ctl::LogRecord& record) override { benchmark::DoNotOptimize(record.count); }
  void OnProblem(const ctl::LogProblem& /*problem*/) override { ++problems; }
  std::uint64_t problems = 0;
};

struct Pass {
  std::uint64_t records = 0;
  std::uint64_t bytes = 0;
};

// One pass over the file into visitor.
Pass ReadOnce(ctl::LogVisitor& visitor, benchmark::State& state) {
  UniqueFd fd(::open(LogPath().c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    state.SkipWithError("cannot open the log");
    return {};
  }
  ctl::AccessLogParser parser(kYear, kMonth, visitor);
  (void)::posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  constexpr std::size_t kBlockBytes = 256 * 1024;
  const auto block = std::make_unique<char[]>(kBlockBytes);
  const int error = ReadEachBlock(fd.Get(), std::span<char>(block.get(), kBlockBytes), [&](std::string_view bytes) {
    parser.Feed(bytes);
    return true;
  });
  if (error != 0) throw std::system_error(error, std::generic_category(), "read");
  if (parser.Finish() || parser.Problems() != 0) state.SkipWithError("the generated log did not read clean");
  return {parser.Records(), parser.BytesFed()};
}

// log check: parsing and validating alone.
void BM_LogCheck(benchmark::State& state) {
  LogPath();
  Pass total;
  for (auto _ : state) {
    Discard visitor;
    const Pass pass = ReadOnce(visitor, state);
    total.records += pass.records;
    total.bytes += pass.bytes;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(total.records));
  state.SetBytesProcessed(static_cast<std::int64_t>(total.bytes));
}

// log summary: the same and the counting (days, counters, top referers and
// agents), as tolvexapctl does before it prints.
void BM_LogSummary(benchmark::State& state) {
  LogPath();
  Pass total;
  for (auto _ : state) {
    const auto summary = std::make_unique<ctl::MonthSummary>(kYear, kMonth);
    const Pass pass = ReadOnce(*summary, state);
    total.records += pass.records;
    total.bytes += pass.bytes;
    benchmark::DoNotOptimize(summary->Referers().Top(10));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(total.records));
  state.SetBytesProcessed(static_cast<std::int64_t>(total.bytes));
}

// log report: the counting of a period (days, hours, counters, referers,
// agents) and the page drawn from it.
void BM_LogReport(benchmark::State& state) {
  LogPath();
  Pass total;
  std::size_t page_bytes = 0;
  for (auto _ : state) {
    const ctl::CivilDate first{kYear, kMonth, 1};
    const ctl::CivilDate last{kYear, kMonth, ctl::DaysInMonth(kYear, kMonth)};
    const auto counts = std::make_unique<ctl::PeriodCounts>(first, last, std::span<const std::size_t>());
    counts->BeginMonth(kYear, kMonth);
    const Pass pass = ReadOnce(*counts, state);
    total.records += pass.records;
    total.bytes += pass.bytes;
    const std::string page = ctl::RenderReport(*counts, ctl::ReportSources{{"a_202603.log"}, {}, {}}, 10);
    page_bytes = page.size();
    benchmark::DoNotOptimize(page.data());
  }
  state.counters["page_bytes"] = static_cast<double>(page_bytes);
  state.SetItemsProcessed(static_cast<std::int64_t>(total.records));
  state.SetBytesProcessed(static_cast<std::int64_t>(total.bytes));
}

}  // namespace

void RegisterLogBenchmarks() {
  benchmark::RegisterBenchmark("LogReader/check_1M_records", BM_LogCheck)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("LogReader/summary_1M_records", BM_LogSummary)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("LogReader/report_1M_records", BM_LogReport)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

}  // namespace tolvexap::bench
