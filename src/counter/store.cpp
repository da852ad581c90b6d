/*
 * Keeps counters and log records in files, taking the data directory's lock for each operation,
 * and holds the store that requests count through. An atomic pointer names the installed store and
 * a separate owner keeps it alive; while the pointer is null, requests get a built-in file store.
 */
#include "counter/store.h"

#include <atomic>
#include <utility>

#include "counter/accesslog.h"
#include "counter/counterfile.h"
#include "counter/exclusive.h"

namespace tolvexap {
namespace {

// cntfile and the monthly logs under the data directory's lock: a count is
// one lock section, its record a second one.
class TFileStore final : public TCounterStore {
 public:
  std::string Count(bool increment, std::int32_t number) override {
    TExclusiveLock lock;
    return UpdateCounter(lock, increment, number);
  }

  std::string CountAndLog(bool increment, std::int32_t number, const TDateTime& when,
                          const TWebRequest& request) override {
    TExclusiveLock lock;
    const std::string text = UpdateCounter(lock, increment, number);
    WriteAccessLogAt(lock, when, request, number, text);
    return text;
  }

  std::string Read(std::int32_t number) override {
    // Must come before the offset is computed: -1 or 256 would otherwise point outside the image.
    if (number < 0 || number >= static_cast<std::int32_t>(kSlotCount)) number = 0;
    const std::size_t offset = static_cast<std::size_t>(number) * kSlotSize;
    std::int32_t value = 0;
    TExclusiveLock lock;
    const CounterEditResult result =
        EditCounterFile(lock, CounterFileMissing::kLeave, [&](CounterImage& image, const CounterFileFound&) {
          value = ReadSlotValue(image.data() + offset, kSlotSize);
          return CounterWrite::kNothing;
        });
    // With kLeave a missing file is not kDone, so it reads as zero and is not created.
    return CounterText(result.status == CounterEditStatus::kDone ? value : 0);
  }

  std::string Describe() const override { return "file:"; }
};

TFileStore& DefaultFileStore() {
  static TFileStore store;
  return store;
}

// Replaced only while no request runs; read by every request.
std::unique_ptr<TCounterStore>& InstalledStore() {
  static std::unique_ptr<TCounterStore> store;
  return store;
}
std::atomic<TCounterStore*> g_store{nullptr};

}  // namespace

std::unique_ptr<TCounterStore> MakeFileStore() { return std::make_unique<TFileStore>(); }

TCounterStore& StoreInUse() {
  // Pairs with the release in UseStore, so a request sees the store fully built.
  TCounterStore* store = g_store.load(std::memory_order_acquire);
  return store != nullptr ? *store : DefaultFileStore();
}

void UseStore(std::unique_ptr<TCounterStore> store) {
  // Published before the move below destroys the previous store, so the pointer never names a dead
  // one.
  g_store.store(store.get(), std::memory_order_release);
  InstalledStore() = std::move(store);
}

}  // namespace tolvexap
