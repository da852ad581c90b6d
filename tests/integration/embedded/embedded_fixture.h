// A data directory and a tolvexap-server serving it on a free loopback port,
// for the embedded server's black-box tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "counter/counterfile.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/tempdir.h"

namespace tolvexap::testing {

class EmbeddedServerTest : public ::testing::Test {
 protected:
  // Every server must stop cleanly on SIGTERM, with no sanitizer report.
  void TearDown() override {
    if (server_ == nullptr) return;
    if (server_->Running()) {
      const std::optional<int> status = server_->Stop();
      ASSERT_TRUE(status.has_value()) << "the server did not stop";
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    }
    const std::string errors = server_->Stderr();
    EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("runtime error"), std::string::npos) << errors;
  }

  // Starts the server on data_ (or on data_dir) with a few I/O threads.
  ServerProcess& StartServer(std::vector<std::string> extra = {}, ServerProcessOptions options = {}) {
    std::vector<std::string> args{"--listen", "127.0.0.1:0"};
    if (!HasOption(extra, "--threads")) args.insert(args.end(), {"--threads", "4"});
    if (!HasOption(extra, "--data-dir")) args.insert(args.end(), {"--data-dir", data_.Path().string()});
    args.insert(args.end(), extra.begin(), extra.end());
    server_ = std::make_unique<ServerProcess>(TOLVEXAP_SERVER_BINARY, args, std::move(options));
    return *server_;
  }

  std::uint16_t Port() const { return server_->Port(); }
  HttpConnection Connect() const { return HttpConnection(Port()); }
  HttpResponse Get(std::string_view target, const HttpHeaders& headers = {}) const {
    return HttpGet(Port(), target, headers);
  }

  // An existing, all-zero counter file: every counting request then counts.
  void ZeroCounterFile() const { data_.Write("cntfile", std::vector<std::uint8_t>(kCounterFileSize, 0)); }

  std::vector<std::uint8_t> CounterFile() const { return data_.Read("cntfile"); }

  // The value of every slot, read like atol (0 without a file).
  std::vector<long> Slots() const {
    const std::vector<std::uint8_t> file = CounterFile();
    std::vector<long> slots(kSlotCount, 0);
    for (std::size_t n = 0; n < kSlotCount && (n + 1) * kSlotSize <= file.size(); ++n) {
      const std::string text(reinterpret_cast<const char*>(file.data()) + n * kSlotSize, kSlotSize);
      slots[n] = std::atol(text.c_str());
    }
    return slots;
  }

  // Everything in the data directory's access logs, in file-name order.
  std::string AccessLogs() const {
    std::vector<std::filesystem::path> logs;
    for (const auto& entry : std::filesystem::directory_iterator(data_.Path())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("a_", 0) == 0 && name.size() == 12 && name.substr(8) == ".log") logs.push_back(entry.path());
    }
    std::sort(logs.begin(), logs.end());
    std::string text;
    for (const auto& path : logs) {
      const std::vector<std::uint8_t> bytes = data_.Read(path.filename().string());
      text.append(bytes.begin(), bytes.end());
    }
    return text;
  }

  // The log's records, each the lines before its closing empty line.
  std::vector<std::vector<std::string>> AccessLogRecords() const {
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> lines;
    const std::string text = AccessLogs();
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = text.substr(start, end - start);
      if (line.empty()) {
        records.push_back(std::move(lines));
        lines.clear();
      } else {
        lines.push_back(std::move(line));
      }
    }
    EXPECT_EQ(start, text.size()) << "the log ends inside a line";
    EXPECT_TRUE(lines.empty()) << "the log ends inside a record";
    return records;
  }

  static bool HasOption(const std::vector<std::string>& args, std::string_view name) {
    for (const std::string& arg : args) {
      if (arg == name) return true;
    }
    return false;
  }

  TempDataDir data_;
  std::unique_ptr<ServerProcess> server_;
};

}  // namespace tolvexap::testing
