// tolvexap-bench: micro benchmarks of the core, run against real files in a
// temp data directory under the build tree, with the real lock name.
//
// Environment: TOLVEXAP_BENCH_ROOT replaces the directory under which the
// run's data directory is made; TOLVEXAP_BENCH_KEEP=1 keeps it afterwards.

#include <sched.h>
#include <stdlib.h>
#include <sys/statfs.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "bench_support.h"
#include "hostsetup/binding.h"
#include "classlib/bitmap.h"
#include "classlib/streams.h"
#include "hostsetup/settings.h"
#include "counter/exclusive.h"
#include "counter/pngsave.h"

#ifndef TOLVEXAP_BENCH_DATA_ROOT
#define TOLVEXAP_BENCH_DATA_ROOT "."
#endif
#ifndef TOLVEXAP_BENCH_BEACON
#define TOLVEXAP_BENCH_BEACON ""
#endif

namespace tolvexap::bench {
namespace {

std::filesystem::path g_data_dir;

// The temp directory of one run; removed when the run ends unless asked to
// keep it.
class RunDataDir {
 public:
  RunDataDir() {
    const char* root_env = std::getenv("TOLVEXAP_BENCH_ROOT");
    std::filesystem::path root = (root_env != nullptr && *root_env != '\0') ? root_env : TOLVEXAP_BENCH_DATA_ROOT;
    std::filesystem::create_directories(root);
    std::string pattern = (root / "bench-data-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
    const char* keep = std::getenv("TOLVEXAP_BENCH_KEEP");
    keep_ = keep != nullptr && *keep == '1';
  }
  ~RunDataDir() {
    if (keep_) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  RunDataDir(const RunDataDir&) = delete;
  RunDataDir& operator=(const RunDataDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
  bool keep_ = false;
};

// The beacon image /dmy sends: the shipped one, else a 1x1 PNG of our own.
void PlaceBeacon(const std::filesystem::path& dir) {
  std::filesystem::path shipped = TOLVEXAP_BENCH_BEACON;
  std::error_code error;
  if (!shipped.empty() && std::filesystem::copy_file(shipped, dir / "dummy.png", error)) return;
  std::fprintf(stderr, "tolvexap-bench: no shipped dummy.png (%s), writing a 1x1 one\n", shipped.c_str());
  TBitmap pixel;
  pixel.SetPixelFormat(pf8bit);
  pixel.SetWidth(1);
  pixel.SetHeight(1);
  TMemoryStream png;
  if (SaveBitmapAsPng(pixel, png) != 0) return;  // /dmy then reports its error page
  std::FILE* out = std::fopen((dir / "dummy.png").c_str(), "wb");
  if (out == nullptr) return;
  std::fwrite(png.Memory(), 1, png.MemorySize(), out);
  std::fclose(out);
}

}  // namespace

const std::filesystem::path& BenchDataDir() { return g_data_dir; }

int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  int count = CPU_COUNT(&set);
  return count > 0 ? count : 1;
}

std::string FileSystemName(const std::filesystem::path& path) {
  struct statfs info {};
  if (::statfs(path.c_str(), &info) != 0) return "unknown";
  // Magic numbers from linux/magic.h; ext2, ext3 and ext4 share one.
  struct Known {
    std::uint64_t magic;
    const char* name;
  };
  static constexpr Known kKnown[] = {
      {0xEF53, "ext4"},        {0x58465342, "xfs"},   {0x9123683E, "btrfs"},    {0x794C7630, "overlay"},
      {0x01021994, "tmpfs"},   {0x6969, "nfs"},       {0x65735546, "fuse"},     {0x01021997, "9p"},
      {0x2FC12FC1, "zfs"},     {0xF2F52010, "f2fs"},  {0xFF534D42, "cifs"},     {0x858458F6, "ramfs"},
      {0x4D44, "vfat"},        {0x5346544E, "ntfs"},  {0x6E736673, "nsfs"},
  };
  auto magic = static_cast<std::uint64_t>(static_cast<std::uint32_t>(info.f_type));
  for (const Known& known : kKnown) {
    if (known.magic == magic) return known.name;
  }
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(magic));
  return hex;
}

}  // namespace tolvexap::bench

int main(int argc, char** argv) {
  using namespace tolvexap;
  using namespace tolvexap::bench;

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  RunDataDir data;
  g_data_dir = data.Path();
  PlaceBeacon(data.Path());
  TStartupSettings settings;
  settings.data_directory = data.Path().string();
  StartApplication(settings);
  // Every figure would otherwise time a failed open of another directory.
  if (DataDirectoryInUse() != data.Path().string()) {
    std::fprintf(stderr, "tolvexap-bench: the data directory in use is %s, not %s\n", DataDirectoryInUse().c_str(),
                 data.Path().c_str());
    return 1;
  }

  const int cores = UsableCores();
  const std::string fs = FileSystemName(data.Path());
  std::fprintf(stderr, "tolvexap-bench: data directory %s on %s, %d usable cores, lock %s\n", data.Path().c_str(),
               fs.c_str(), cores, LockFilePath(kExclusiveLockName).c_str());
  benchmark::AddCustomContext("data_dir", data.Path().string());
  benchmark::AddCustomContext("data_fs", fs);
  benchmark::AddCustomContext("usable_cores", std::to_string(cores));

  RegisterCountingBenchmarks(cores);
  RegisterImageBenchmarks(cores);
  RegisterRequestBenchmarks(cores);
  RegisterStyleBenchmarks(cores);
  RegisterLogBenchmarks();
  RegisterSpoolBenchmarks(cores);

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
