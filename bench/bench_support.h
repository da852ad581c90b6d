// What the micro benchmarks share: the run's data directory and the number
// of cores this process may use.
#pragma once

#include <filesystem>
#include <string>

namespace tolvexap::bench {

// The data directory of this run (a fresh temp directory, set as the
// process's data directory before any benchmark runs).
const std::filesystem::path& BenchDataDir();

// The cores in this process's affinity mask: "all cores" of a run, so a
// run under taskset measures the cores it was given.
int UsableCores();

// Name of the file system holding path ("ext4", "tmpfs", ...), from statfs.
std::string FileSystemName(const std::filesystem::path& path);

// Each file registers its benchmarks explicitly; cores is UsableCores().
void RegisterCountingBenchmarks(int cores);
void RegisterImageBenchmarks(int cores);
void RegisterRequestBenchmarks(int cores);
void RegisterStyleBenchmarks(int cores);
// The access log read back, as tolvexapctl reads it: one thread.
void RegisterLogBenchmarks();
// The spool's append, synced and not.
void RegisterSpoolBenchmarks(int cores);

}  // namespace tolvexap::bench
