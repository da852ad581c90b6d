// A data directory and a tolvexap-server on it, for the server reliability
// tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "counter/counterfile.h"
#include "soak.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/tempdir.h"

namespace tolvexap::reliability {

using Clock = std::chrono::steady_clock;
using testing::HttpConnection;
using testing::HttpHeaders;
using testing::HttpResponse;
using testing::ReadOutcome;
using testing::ReadWholeFile;
using testing::RunAs;
using testing::ServerProcess;

// How long a client waits for an answer, and a sender for the server to read.
constexpr std::chrono::milliseconds kAnswerWait = std::chrono::seconds(10);

// Any bytes serve as the beacon: the server sends them unchanged.
inline const std::string kBeaconBytes = std::string("\x89PNG\r\n\x1a\n", 8) + "reliability beacon";

inline bool IsNineDigits(std::string_view text) {
  return text.size() == 9 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The server under test: the build's own, or TOLVEXAP_SERVER_UNDER_TEST (for
// example a release build, to measure its memory).
inline std::string ServerBinary() {
  const char* other = std::getenv("TOLVEXAP_SERVER_UNDER_TEST");
  return other != nullptr && *other != '\0' ? other : TOLVEXAP_SERVER_BINARY;
}

class ServerTest : public ::testing::Test {
 protected:
  // The data directory holds an all-zero counter file (so every counting
  // request counts) and the beacon image.
  void SetUp() override {
    data_ = std::make_unique<testing::TempDataDir>();
    data_->Write("cntfile", std::vector<std::uint8_t>(kCounterFileSize, 0));
    data_->Write("dummy.png", std::vector<std::uint8_t>(kBeaconBytes.begin(), kBeaconBytes.end()));
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }

  // The server on a free loopback port over the data directory, with four
  // threads unless extra names its own.
  ServerProcess& StartServer(std::vector<std::string> extra = {}, std::optional<RunAs> run_as = std::nullopt) {
    std::vector<std::string> args{"--listen", "127.0.0.1:0", "--data-dir", data_->Path().string()};
    if (std::find(extra.begin(), extra.end(), "--threads") == extra.end()) extra.insert(extra.end(), {"--threads", "4"});
    args.insert(args.end(), extra.begin(), extra.end());
    return StartServerWith(args, run_as);
  }

  // The server with exactly these arguments.
  ServerProcess& StartServerWith(const std::vector<std::string>& args, std::optional<RunAs> run_as = std::nullopt) {
    testing::ServerProcessOptions options;
    options.ready_timeout = std::chrono::seconds(20);
    options.stop_timeout = std::chrono::seconds(10);
    options.run_as = run_as;
    server_ = std::make_unique<ServerProcess>(ServerBinary(), args, std::move(options));
    return *server_;
  }

  // A connection to the server; throws when it refuses.
  HttpConnection Connect() const { return HttpConnection(server_->Port(), kAnswerWait); }

  std::string CounterFile() const { return ReadWholeFile(data_->File("cntfile")); }

  std::unique_ptr<testing::TempDataDir> data_;
  std::unique_ptr<ServerProcess> server_;
};

}  // namespace tolvexap::reliability
