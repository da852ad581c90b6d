#include "counter/datadir.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#ifndef TOLVEXAP_DEFAULT_DATA_DIR
#error "TOLVEXAP_DEFAULT_DATA_DIR must name the compiled-in data directory"
#endif

namespace tolvexap {
namespace {

constexpr const char* kDataDirEnvironment = "TOLVEXAP_DATA_DIR";
constexpr const char* kCounterFileName = "cntfile";
constexpr const char* kBeaconFileName = "dummy.png";
constexpr std::string_view kErrorPrefix = "tolvexap: ";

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

std::string Join(const std::string& directory, std::string_view name) {
  std::string path = directory;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

void Assign(DataDirState& state, std::string directory) {
  state.directory = std::move(directory);
  state.counter_file = Join(state.directory, kCounterFileName);
}

// An empty variable counts as unset: it would put the files at the root.
std::string DirectoryFromEnvironment() {
  const char* value = std::getenv(kDataDirEnvironment);
  if (value != nullptr && *value != '\0') return value;
  return TOLVEXAP_DEFAULT_DATA_DIR;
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

std::atomic<ErrorSink> g_error_sink{nullptr};

// One write per line, so lines of concurrent reports never mix.
void WriteToStandardError(std::string_view line) {
  char buffer[1024];
  const std::size_t length = std::min(line.size(), sizeof(buffer) - kErrorPrefix.size() - 1);
  std::memcpy(buffer, kErrorPrefix.data(), kErrorPrefix.size());
  char* text = buffer + kErrorPrefix.size();
  std::memcpy(text, line.data(), length);
  // A line break inside would split the report in two.
  std::replace_if(text, text + length, [](char c) { return c == '\n' || c == '\r'; }, ' ');
  text[length] = '\n';
  const ssize_t ignored = ::write(STDERR_FILENO, buffer, kErrorPrefix.size() + length + 1);
  (void)ignored;
}

}  // namespace

const std::string& DataDirectory() { return LoadedState().directory; }

void SetDataDirectory(std::string directory) { Assign(StateForOverride(), std::move(directory)); }

void LoadDataDirectoryFromEnvironment() { Assign(StateForOverride(), DirectoryFromEnvironment()); }

std::string CounterFilePath() { return LoadedState().counter_file; }

const std::string& CounterFilePathRef() { return LoadedState().counter_file; }

std::string AccessLogPath(std::string_view yyyymm) {
  std::string name = "a_";
  name += yyyymm;
  name += ".log";
  return Join(DataDirectory(), name);
}

std::string BeaconPath() { return Join(DataDirectory(), kBeaconFileName); }

void SetErrorSink(ErrorSink sink) { g_error_sink.store(sink, std::memory_order_release); }

void ReportError(std::string_view line) {
  const ErrorSink sink = g_error_sink.load(std::memory_order_acquire);
  if (sink != nullptr) {
    sink(line);
  } else {
    WriteToStandardError(line);
  }
}

}  // namespace tolvexap
