#include "counter/datadir.h"

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "classlib/environment.h"

#ifndef TOLVEXAP_DEFAULT_DATA_DIR
#error "TOLVEXAP_DEFAULT_DATA_DIR must name the compiled-in data directory"
#endif

namespace tolvexap {
namespace {

constexpr const char* kDataDirEnvironment = "TOLVEXAP_DATA_DIR";

struct DataDirState {
  std::once_flag loaded;
  std::string directory;
  // Kept beside the directory so that a counter update builds no path.
  std::string counter_file;
};

// Never destroyed: a host thread may still count while the process exits.
DataDirState& State() {
  static DataDirState* state = new DataDirState;
  return *state;
}

void Assign(DataDirState& state, std::string directory) {
  state.directory = std::move(directory);
  state.counter_file = JoinPath(state.directory, kCounterFileName);
}

// An empty variable counts as unset: it would put the files at the root.
std::string DirectoryFromEnvironment() {
  return EnvironmentValue(kDataDirEnvironment).value_or(TOLVEXAP_DEFAULT_DATA_DIR);
}

DataDirState& LoadedState() {
  DataDirState& state = State();
  std::call_once(state.loaded, [&state] { Assign(state, DirectoryFromEnvironment()); });
  return state;
}

// Marks the lazy environment read as done, so it can never replace a
// directory set explicitly.
DataDirState& StateForOverride() {
  DataDirState& state = State();
  std::call_once(state.loaded, [] {});
  return state;
}

}  // namespace

std::string JoinPath(const std::string& directory, std::string_view name) {
  std::string path = directory;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

const std::string& DataDirectory() { return LoadedState().directory; }

void SetDataDirectory(std::string directory) { Assign(StateForOverride(), std::move(directory)); }

void LoadDataDirectoryFromEnvironment() { Assign(StateForOverride(), DirectoryFromEnvironment()); }

std::string CounterFilePath() { return LoadedState().counter_file; }

const std::string& CounterFilePathRef() { return LoadedState().counter_file; }

std::string AccessLogName(std::string_view yyyymm) {
  std::string name(kAccessLogPrefix);
  name += yyyymm;
  name += kAccessLogSuffix;
  return name;
}

std::string AccessLogPath(std::string_view yyyymm) { return JoinPath(DataDirectory(), AccessLogName(yyyymm)); }

std::string BeaconPath() { return JoinPath(DataDirectory(), kBeaconFileName); }

}  // namespace tolvexap
