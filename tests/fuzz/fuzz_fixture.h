// What the fuzz targets share: a fixture made once per process, and a temp
// data directory as the counting actions expect it.
#pragma once

#include <cstdint>
#include <vector>

#include "counter/counterfile.h"
#include "support/tempdir.h"

namespace tolvexap::fuzzing {

// The one Fixture of this process: made on first use (call it from
// LLVMFuzzerInitialize, so its cost is not an input's), kept to the end.
template <class Fixture>
Fixture& TheFixture() {
  static Fixture fixture;
  return fixture;
}

// Eight bytes that open a PNG: enough for the actions that send the beacon.
inline const std::vector<std::uint8_t> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// A temp data directory (the process's, while it lives) with an all-zero
// counter file and the beacon image.
class CounterDataDir : public testing::TempDataDir {
 public:
  explicit CounterDataDir(const std::vector<std::uint8_t>& beacon = kPngSignature) {
    Write("cntfile", std::vector<std::uint8_t>(kCounterFileSize, 0));
    Write("dummy.png", beacon);
  }
};

}  // namespace tolvexap::fuzzing
