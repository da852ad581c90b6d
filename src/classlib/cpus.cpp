/*
 * Counts the CPUs in the process's affinity mask and lowers that number to the control group's
 * quota when the quota is smaller. The quota search reads the group's paths from
 * /proc/self/cgroup, tries the v1 files first and turns to v2 only when they yield no pair of
 * numbers. Both formats end in CpusOfCfsQuota, which alone decides rounding and the cap. Nothing
 * is cached, so each call reads the files again.
 */
#include "classlib/cpus.h"

#include <sched.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tolvexap {
namespace {

// The whole text must be one number: "12x", an empty text, a leading space or an overflowing value
// all give nullopt, which is why callers trim first.
std::optional<std::int64_t> Integer(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return text;
}

std::optional<std::string> Slurp(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

unsigned AffinityCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  // Reached when the mask cannot be read, for instance because the kernel's is larger than
  // cpu_set_t. hardware_concurrency may answer 0 for unknown, hence the floor of 1.
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

// Where this process's group sits under each hierarchy, from
// /proc/self/cgroup: "0::/path" (v2) and "N:cpu,cpuacct:/path" (v1).
struct Groups {
  std::optional<std::string> v2;
  std::optional<std::string> v1_cpu;
};

Groups OwnGroups() {
  Groups groups;
  std::ifstream in("/proc/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    const std::size_t first = line.find(':');
    // Only the first two colons split the line, so a path may itself contain colons.
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      groups.v2 = path;
      continue;
    }
    std::stringstream names(controllers);
    for (std::string name; std::getline(names, name, ',');) {
      // Compares whole names, so "cpuset" or "cpuacct" does not pass for "cpu".
      if (name == "cpu") groups.v1_cpu = path;
    }
  }
  return groups;
}

// The group's own directory, else the hierarchy's root: inside a container
// the group is often mounted as the root.
std::optional<std::string> FirstReadable(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (std::optional<std::string> text = Slurp(path)) return text;
  }
  return std::nullopt;
}

std::optional<unsigned> QuotaCpus() {
  const Groups groups = OwnGroups();
  if (groups.v1_cpu) {
    for (const std::string root : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
      const std::optional<std::string> quota =
          FirstReadable({root + *groups.v1_cpu + "/cpu.cfs_quota_us", root + "/cpu.cfs_quota_us"});
      const std::optional<std::string> period =
          FirstReadable({root + *groups.v1_cpu + "/cpu.cfs_period_us", root + "/cpu.cfs_period_us"});
      if (!quota || !period) continue;
      const std::optional<std::int64_t> q = Integer(Trimmed(*quota));
      const std::optional<std::int64_t> p = Integer(Trimmed(*period));
      // A pair that parses ends the search even when it means no limit: a quota of -1 returns
      // nullopt here and v2 is not consulted.
      if (q && p) return CpusOfCfsQuota(*q, *p);
    }
  }
  if (groups.v2) {
    for (const std::string root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
      if (const std::optional<std::string> max = FirstReadable({root + *groups.v2 + "/cpu.max", root + "/cpu.max"})) {
        return CpusOfCpuMax(*max);
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<unsigned> CpusOfCfsQuota(std::int64_t quota_us, std::int64_t period_us) {
  if (quota_us <= 0 || period_us <= 0) return std::nullopt;
  // Rounds up: 150000 over 100000 is 249999 / 100000 = 2, and 50000 over 100000 gives 1, so a
  // positive quota never yields 0.
  const std::int64_t cpus = (quota_us + period_us - 1) / period_us;
  // Capped while still 64 bits wide, so the narrowing cast cannot cut off high bits.
  return static_cast<unsigned>(cpus > 4096 ? 4096 : cpus);
}

std::optional<unsigned> CpusOfCpuMax(std::string_view text) {
  text = Trimmed(text);
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view quota = text.substr(0, space);
  if (quota == "max") return std::nullopt;
  const std::optional<std::int64_t> q = Integer(quota);
  const std::optional<std::int64_t> p = Integer(Trimmed(text.substr(space + 1)));
  if (!q || !p) return std::nullopt;
  return CpusOfCfsQuota(*q, *p);
}

unsigned UsableCpus() {
  const unsigned affinity = AffinityCpus();
  const std::optional<unsigned> quota = QuotaCpus();
  return quota && *quota < affinity ? *quota : affinity;
}

}  // namespace tolvexap
