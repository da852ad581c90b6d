// How many CPUs this process may run on: its affinity mask, capped by the
// CPU quota of its control group where one is set (a container's limit).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvexap {

// At least 1.
unsigned UsableCpus();

// The CPUs a quota grants, rounded up: a cgroup v2 "cpu.max" text
// ("150000 100000"; "max ..." is none), or v1's quota and period in
// microseconds (a quota of -1 is none). Nothing for no quota or bad text.
std::optional<unsigned> CpusOfCpuMax(std::string_view text);
std::optional<unsigned> CpusOfCfsQuota(std::int64_t quota_us, std::int64_t period_us);

}  // namespace tolvexap
