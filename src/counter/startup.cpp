/*
 * Registers callbacks that turn the web layer's events into metrics, and passes the host's
 * settings on to the modules that use them. Handlers taken while there is no metrics block go into
 * a process-local tally, and a handler given back settles that tally before it touches the shared
 * gauge.
 */
#include "counter/startup.h"

#include <atomic>

#include "counter/datadir.h"
#include "counter/exclusive.h"
#include "counter/metrics.h"
#include "web/webapp.h"

namespace tolvexap {
namespace {

// Leases this process took while the figures could not be reached: their
// return must not take from the machine-wide gauge.
std::atomic<long> g_uncounted_leases{0};

void OnTooBusy() { CountRefusal(TMetricRefusal::k503); }

void OnHandlerTaken() {
  if (TMetricsBlock* block = Metrics()) {
    CountHandlerTaken(block);
  } else {
    g_uncounted_leases.fetch_add(1, std::memory_order_relaxed);
  }
}

void OnHandlerGivenBack() {
  long uncounted = g_uncounted_leases.load(std::memory_order_relaxed);
  while (uncounted > 0) {
    // A failed exchange reloads `uncounted`, so the loop tests a fresh value and never takes the
    // tally below zero.
    if (g_uncounted_leases.compare_exchange_weak(uncounted, uncounted - 1, std::memory_order_relaxed)) return;
  }
  CountHandlerGivenBack(Metrics());
}

}  // namespace

void ApplyStartupSettings(const TStartupSettings& settings) {
  SetErrorSink(settings.error_sink);
  SetLockYieldRounds(settings.lock_yield_rounds);
  TWebObserver observer;
  observer.too_busy = &OnTooBusy;
  observer.handler_taken = &OnHandlerTaken;
  observer.handler_given_back = &OnHandlerGivenBack;
  TWebApplication::SetObserver(observer);
  // The environment is consulted only when the settings name no directory.
  if (settings.data_directory) {
    SetDataDirectory(*settings.data_directory);
  } else {
    LoadDataDirectoryFromEnvironment();
  }
}

const std::string& DataDirectoryInUse() { return DataDirectory(); }

void CountHostRefusal(int status) { CountRefusal(RefusalFor(status)); }

std::optional<std::string> MetricsText() {
  const TMetricsBlock* block = Metrics();
  // No block answers nullopt, which the host can tell from figures that are all zero.
  if (block == nullptr) return std::nullopt;
  return FormatPrometheus(ReadMetrics(block));
}

}  // namespace tolvexap
