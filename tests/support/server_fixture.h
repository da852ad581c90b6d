// tolvexap-server for black-box tests: the process, started with its
// arguments, ready once it prints its "listening on" line, and always stopped
// and reaped by its owner, even when a test fails half-way; and the fixture
// that runs it on a free loopback port over a data directory of its own and
// checks how it ended.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/access_log.h"
#include "support/child_process.h"
#include "support/counter_form.h"
#include "support/http_client.h"
#include "support/tempdir.h"

namespace tolvexap::testing {

struct ServerProcessOptions {
  std::vector<std::pair<std::string, std::string>> set_env;  // added or replaced
  std::chrono::milliseconds ready_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds stop_timeout = std::chrono::seconds(20);
  std::optional<RunAs> run_as;  // none: as this process's user
  // false: the constructor returns once the process is started, for a run
  // that is expected to end by itself (see WaitExit).
  bool wait_until_ready = true;
};

// The server as a ChildProcess that is ready once it has printed its
// "listening on" line.
class ServerProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts binary with args and waits until it is ready; throws (with what
  // it wrote to standard error) when it exits first or the wait runs out.
  // The process is killed if the thread that made it ends first, so make it
  // on the test's own thread.
  ServerProcess(const std::string& binary, const std::vector<std::string>& args, ServerProcessOptions options = {})
      : options_(std::move(options)), child_(Argv(binary, args), ChildOptionsOf(options_)) {
    WaitIfAsked();
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() { Stop(); }

  pid_t Pid() const { return child_.Pid(); }
  const std::string& Url() const { return url_; }  // "http://HOST:PORT"
  std::uint16_t Port() const { return port_; }
  bool Running() const { return child_.Running(); }
  // The wait status of the last run once it is reaped, a kill by its owner
  // included; nullopt while it runs.
  std::optional<int> Ended() const { return child_.Ended(); }

  // Everything written since the start, restarts included.
  std::string Stdout() const { return child_.Stdout(); }
  std::string Stderr() const { return child_.Stderr(); }

  // Starts the same binary and arguments again, SIGKILLing the running one
  // first (the crash a test inflicts), and waits until it is ready, perhaps
  // on a new port; throws as the constructor does.
  void Restart() {
    child_.Kill();
    ready_from_ = child_.Stdout().size();
    child_.Start();
    WaitIfAsked();
  }

  // Resident set size in KiB, 0 when unknown.
  long VmRssKb() const {
    if (!Running()) return 0;
    std::ifstream in("/proc/" + std::to_string(Pid()) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
  }

  // Waits (bounded) until standard error holds text; true when it does.
  bool WaitForStderr(std::string_view text, std::chrono::milliseconds wait = std::chrono::seconds(10)) const {
    const auto deadline = Clock::now() + wait;
    for (;;) {
      if (Stderr().find(text) != std::string::npos) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Sends signal and waits for the exit, killing it after the stop timeout.
  // Returns the wait status, or nullopt when it had to be killed (or was
  // already gone).
  std::optional<int> Stop(int signal = SIGTERM) { return child_.Stop(signal, options_.stop_timeout); }

  // Sends a signal and returns at once.
  void Signal(int signal) const { child_.Signal(signal); }

  // The wait status once it has exited within the wait, else nullopt.
  std::optional<int> WaitExit(std::chrono::milliseconds wait) {
    if (!Running()) return std::nullopt;
    return child_.WaitExit(wait);
  }

  void Kill() { child_.Kill(); }

 private:
  static ChildOptions ChildOptionsOf(const ServerProcessOptions& options) {
    ChildOptions child;
    child.set_env = options.set_env;
    child.run_as = options.run_as;
    return child;
  }
  static std::vector<std::string> Argv(const std::string& binary, const std::vector<std::string>& args) {
    std::vector<std::string> argv{binary};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  // Kills what it started when the wait fails.
  void WaitIfAsked() {
    if (!options_.wait_until_ready) return;
    try {
      WaitUntilReady();
    } catch (...) {
      child_.Kill();
      throw;
    }
  }

  void WaitUntilReady() {
    const auto deadline = Clock::now() + options_.ready_timeout;
    for (;;) {
      if (FindReadyLine()) return;
      if (child_.WaitExit(std::chrono::milliseconds(0))) {
        throw std::runtime_error("the server exited before it was ready; its standard error:\n" + Stderr());
      }
      if (Clock::now() >= deadline) {
        throw std::runtime_error("the server was not ready in time; its standard error:\n" + Stderr());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // The ready line of the current run, "... listening on http://HOST:PORT",
  // once printed after its start.
  bool FindReadyLine() {
    static constexpr std::string_view kListening = "listening on ";
    const std::string text = Stdout().substr(ready_from_);
    const std::size_t at = text.find(kListening);
    if (at == std::string::npos) return false;
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) return false;  // the line is not complete yet
    url_ = text.substr(at + kListening.size(), end - at - kListening.size());
    const std::size_t colon = url_.rfind(':');
    const int port = colon == std::string::npos ? 0 : std::atoi(url_.c_str() + colon + 1);
    if (url_.rfind("http://", 0) != 0 || colon < 7 || port <= 0 || port > 65535) {
      throw std::runtime_error("no URL in the ready line: " + url_);
    }
    port_ = static_cast<std::uint16_t>(port);
    return true;
  }

  ServerProcessOptions options_;
  ChildProcess child_;
  std::size_t ready_from_ = 0;  // where the current run's output begins
  std::string url_;
  std::uint16_t port_ = 0;
};

// How long a client waits for an answer, and a sender for the server to read.
inline constexpr std::chrono::milliseconds kAnswerWait = std::chrono::seconds(10);

// Any bytes serve as the beacon: the server sends them unchanged.
inline const std::string kBeaconBytes = std::string("\x89PNG\r\n\x1a\n", 8) + "test beacon";

inline bool IsNineDigits(std::string_view text) {
  return text.size() == 9 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// How many times piece occurs in text.
inline std::size_t Occurrences(std::string_view text, std::string_view piece) {
  std::size_t count = 0;
  for (std::size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + piece.size())) ++count;
  return count;
}

// The server under test: the build's own, or TOLVEXAP_SERVER_UNDER_TEST (for
// example a release build, to measure its memory).
inline std::string ServerBinary() {
  const char* other = std::getenv("TOLVEXAP_SERVER_UNDER_TEST");
  return other != nullptr && *other != '\0' ? other : TOLVEXAP_SERVER_BINARY;
}

// A data directory of the test's own and the server on it. However the test
// ends, the server is stopped, and how it ended is checked: exit status 0
// after SIGTERM, nothing from a sanitizer on its standard error.
class ServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (server_ != nullptr && !ending_checked_) {
      EXPECT_TRUE(StopServer());
    }
  }

  // The server on a free loopback port over data_, with four I/O threads,
  // unless extra names its own --threads or --data-dir.
  ServerProcess& StartServer(std::vector<std::string> extra = {}, ServerProcessOptions options = {}) {
    std::vector<std::string> args{"--listen", "127.0.0.1:0"};
    if (!HasOption(extra, "--threads")) args.insert(args.end(), {"--threads", "4"});
    if (!HasOption(extra, "--data-dir")) args.insert(args.end(), {"--data-dir", data_.Path().string()});
    args.insert(args.end(), extra.begin(), extra.end());
    return StartServerWith(args, std::move(options));
  }

  // The server with exactly these arguments. One started before is stopped
  // first, and how it ended checked.
  ServerProcess& StartServerWith(const std::vector<std::string>& args, ServerProcessOptions options = {}) {
    if (server_ != nullptr && !ending_checked_) {
      EXPECT_TRUE(StopServer());
    }
    server_.reset();
    ending_checked_ = false;
    server_ = std::make_unique<ServerProcess>(ServerBinary(), args, std::move(options));
    return *server_;
  }

  // Stops the server with signal, unless it has ended already, and checks
  // that it exited with exit_code and no sanitizer report.
  ::testing::AssertionResult StopServer(int signal = SIGTERM, int exit_code = 0) {
    if (server_ == nullptr) return ::testing::AssertionFailure() << "no server was started";
    ending_checked_ = true;
    if (server_->Running() && !server_->Stop(signal).has_value()) {
      return ::testing::AssertionFailure() << "the server did not stop in time and was killed; its standard error:\n"
                                           << server_->Stderr();
    }
    const int status = server_->Ended().value_or(-1);
    const std::string errors = server_->Stderr();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != exit_code) {
      return ::testing::AssertionFailure() << "the server ended with " << DescribeWaitStatus(status)
                                           << ", not exit status " << exit_code << "; its standard error:\n"
                                           << errors;
    }
    if (errors.find("Sanitizer") != std::string::npos || errors.find("runtime error") != std::string::npos) {
      return ::testing::AssertionFailure() << "a sanitizer report on the server's standard error:\n" << errors;
    }
    return ::testing::AssertionSuccess();
  }

  std::uint16_t Port() const { return server_->Port(); }
  HttpConnection Connect() const { return HttpConnection(Port(), kAnswerWait); }
  HttpResponse Get(std::string_view target, const HttpHeaders& headers = {}) const {
    return HttpGet(Port(), target, headers);
  }

  // An existing, all-zero counter file: every counting request then counts.
  void ZeroCounterFile() const { data_.Write("cntfile", std::vector<std::uint8_t>(kFormFileBytes, 0)); }
  void InstallBeacon(std::string_view bytes = kBeaconBytes) const {
    data_.Write("dummy.png", std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }

  std::string CounterFile() const { return ReadWholeFile(data_.File("cntfile")); }

  // Every slot's count (all 0 without a file), -1 for a slot in no form the
  // system writes.
  std::vector<long> Slots() const {
    const std::string file = CounterFile();
    std::vector<long> slots(kFormSlots, 0);
    if (file.empty()) return slots;
    for (std::size_t slot = 0; slot < kFormSlots; ++slot) slots[slot] = SlotValueOf(file, slot);
    return slots;
  }

  // The access logs' records; nothing may lie outside a whole record.
  std::vector<AccessLogRecord> AccessLogRecords() const {
    AccessLogs logs = ReadAccessLogs(data_.Path());
    EXPECT_EQ(logs.stray_bytes, 0u) << "bytes in the access logs outside a whole record";
    return std::move(logs.records);
  }

  static bool HasOption(const std::vector<std::string>& args, std::string_view name) {
    return std::find(args.begin(), args.end(), name) != args.end();
  }

  TempDataDir data_;
  std::unique_ptr<ServerProcess> server_;
  bool ending_checked_ = false;
};

}  // namespace tolvexap::testing
