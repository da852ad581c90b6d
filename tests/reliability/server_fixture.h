// A data directory and a tolvexap-server on it, for the server reliability
// tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "counter/counterfile.h"
#include "http_client.h"
#include "server_process.h"
#include "support/tempdir.h"

namespace tolvexap::reliability {

// Any bytes serve as the beacon: the server sends them unchanged.
inline const std::string kBeaconBytes = std::string("\x89PNG\r\n\x1a\n", 8) + "reliability beacon";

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
    logs_ = std::make_unique<testing::TempDataDir>();
    data_ = std::make_unique<testing::TempDataDir>();
    data_->Write("cntfile", std::vector<std::uint8_t>(kCounterFileSize, 0));
    data_->Write("dummy.png", std::vector<std::uint8_t>(kBeaconBytes.begin(), kBeaconBytes.end()));
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }

  ServerProcess& StartServer(std::vector<std::string> extra = {}, std::optional<RunAs> run_as = std::nullopt) {
    std::vector<std::string> args{"--listen", "127.0.0.1:0", "--data-dir", data_->Path().string()};
    if (std::find(extra.begin(), extra.end(), "--threads") == extra.end()) extra.insert(extra.end(), {"--threads", "4"});
    args.insert(args.end(), extra.begin(), extra.end());
    server_ = std::make_unique<ServerProcess>(ServerBinary(), logs_->Path(), args, run_as);
    server_->Start();
    return *server_;
  }

  std::string CounterFile() const { return ReadWholeFile(data_->File("cntfile")); }

  std::unique_ptr<testing::TempDataDir> logs_;
  std::unique_ptr<testing::TempDataDir> data_;
  std::unique_ptr<ServerProcess> server_;
};

}  // namespace tolvexap::reliability
