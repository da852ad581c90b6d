/*
 * Reads the counters by running an edit that copies the image and writes nothing.
 */
#include "counter/storeadmin.h"

namespace tolvexap {

std::optional<CounterImage> TStoreAdmin::ReadCounters() {
  CounterImage read{};
  const CounterEditResult result =
      EditCounters(CounterFileMissing::kLeave, false, [&read](CounterImage& image, const CounterFileFound&) {
        // Overwrites the whole copy, so a repeated run starts afresh.
        read = image;
        return CounterWrite::kNothing;
      });
  if (result.status == CounterEditStatus::kMissing) return std::nullopt;
  return read;
}

}  // namespace tolvexap
