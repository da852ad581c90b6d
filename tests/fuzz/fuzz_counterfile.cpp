// UpdateCounter over a counter file of any content and length (0..5000
// bytes, or missing), in a temp data directory with a private lock. What it
// guarantees afterwards:
// - the file is at least 4096 bytes and bytes past 4096 are untouched;
// - of the first 4096, only bytes 0..9 of the chosen slot change, and they
//   hold the returned CounterText and a NUL;
// - the returned value is the slot's old reading plus the increment,
//   saturated at 999999999 (a missing file: created, 000000000, no
//   increment; bytes past the old end of a short file read as zero).
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "counter/counterfile.h"
#include "counter/exclusive.h"
#include "fuzz_fixture.h"
#include "support/tempdir.h"

namespace {

using tolvexap::kCounterFileSize;
using tolvexap::kSlotSize;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_counterfile: %s\n", what);
  std::abort();
}

struct Fixture {
  tolvexap::testing::TempDataDir dir;
  // The lock file lives in the data directory and goes with it.
  std::string lock_name = tolvexap::testing::UniqueLockName("fuzz_counterfile");
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tolvexap::fuzzing::TheFixture<Fixture>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return -1;
  Fixture& fx = tolvexap::fuzzing::TheFixture<Fixture>();
  const bool increment = (data[0] & 1) != 0;
  const bool missing = (data[0] & 2) != 0;
  // Mostly a slot number, sometimes any 32-bit number.
  std::int32_t number = 0;
  if ((data[0] & 4) != 0) {
    std::uint32_t raw = 0;
    std::memcpy(&raw, data + 1, 4);
    number = static_cast<std::int32_t>(raw);
  } else {
    number = data[1];
  }
  const std::vector<std::uint8_t> before(data + 5, data + std::min<std::size_t>(size, 5 + 5000));

  const std::filesystem::path path = fx.dir.File("cntfile");
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  if (!missing) fx.dir.Write("cntfile", before);

  std::string text;
  {
    tolvexap::TExclusiveLock lock(fx.lock_name.c_str(), 5000);
    text = tolvexap::UpdateCounter(lock, increment, number);
    if (lock.IsHeld()) Fail("lock still held after UpdateCounter");
  }
  const std::vector<std::uint8_t> after = fx.dir.Read("cntfile");

  if (text.size() != 9 || text.find_first_not_of("0123456789") != std::string::npos) Fail("text is not 9 digits");
  const std::size_t slot = (number >= 0 && number < 256) ? static_cast<std::size_t>(number) : 0;
  const std::size_t at = slot * kSlotSize;

  // The image the update started from: the old bytes, zero past their end.
  std::vector<std::uint8_t> image(kCounterFileSize, 0);
  std::int32_t want = 0;
  if (!missing) {
    std::copy_n(before.begin(), std::min(before.size(), kCounterFileSize), image.begin());
    const std::int32_t old = tolvexap::ReadSlotValue(image.data() + at, kSlotSize);
    want = std::min<std::int32_t>(old + (increment ? 1 : 0), tolvexap::kCounterMax);
  }
  if (text != tolvexap::CounterText(want)) Fail("returned value is not old + increment");

  std::vector<std::uint8_t> expected = image;
  std::memcpy(expected.data() + at, text.data(), 9);
  expected[at + 9] = 0;
  if (!missing && before.size() > kCounterFileSize) {
    expected.insert(expected.end(), before.begin() + kCounterFileSize, before.end());
  }
  if (after.size() != expected.size()) Fail("file size is not max(4096, old size)");
  if (after != expected) Fail("bytes outside slot bytes 0..9 changed");
  return 0;
}
