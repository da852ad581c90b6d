/*
 * Checks how a CPU quota and the calling thread's affinity mask each become a whole number of
 * CPUs. The quota cases only pass values in, while the mask case changes the running thread and
 * has to put it back.
 */
#include "classlib/cpus.h"

#include <sched.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace tolvexap {
namespace {

TEST(CpusTest, QuotaTextsGiveTheCpusTheyGrantRoundedUp) {
  struct Case {
    std::string_view text;
    std::optional<unsigned> cpus;
  };
  // A quota is divided by its period and rounded up: 150000 over 100000 is 1.5 and gives 2. No
  // limit, a missing or zero period and a negative quota all give no value.
  const Case cases[] = {
      {"max 100000\n", std::nullopt},  {"200000 100000\n", 2u}, {"150000 100000", 2u},
      {"50000 100000\n", 1u},          {"400000 100000", 4u},   {"", std::nullopt},
      {"100000", std::nullopt},        {"x 100000", std::nullopt}, {"100000 0", std::nullopt},
      {"-1 100000", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(CpusOfCpuMax(c.text), c.cpus) << '"' << c.text << '"';

  EXPECT_EQ(CpusOfCfsQuota(-1, 100000), std::nullopt);
  EXPECT_EQ(CpusOfCfsQuota(300000, 100000), 3u);
  EXPECT_EQ(CpusOfCfsQuota(300001, 100000), 4u);
  EXPECT_EQ(CpusOfCfsQuota(100000, 0), std::nullopt);
}

// The mask is the calling thread's, as taskset sets a process's.
TEST(CpusTest, AnAffinityMaskCapsTheCount) {
  cpu_set_t before;
  CPU_ZERO(&before);
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  // Pins to a CPU already in the mask, since CPU 0 may not be allowed here.
  int first = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE && first < 0; ++cpu) {
    if (CPU_ISSET(cpu, &before)) first = cpu;
  }
  ASSERT_GE(first, 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const unsigned pinned = UsableCpus();
  // Restored before the checks, as the last two count under the full mask.
  ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(pinned, 1u);
  EXPECT_GE(UsableCpus(), 1u);
  EXPECT_LE(UsableCpus(), static_cast<unsigned>(CPU_COUNT(&before)));
}

}  // namespace
}  // namespace tolvexap
