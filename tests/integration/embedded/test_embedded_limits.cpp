// tolvexap-server at the edge of its resources: a beacon far larger than an
// answer should hold in memory, an open-file limit filled with connections,
// and connections refused past --max-connections.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "counter/counterfile.h"
#include "counter/webmain.h"
#include "support/server_fixture.h"

namespace tolvexap::testing {
namespace {

using namespace std::chrono_literals;

// A field of /proc/PID/status in KiB (VmRSS, VmHWM), 0 when unknown.
long StatusKb(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 && line[field.size()] == ':') {
      return std::atol(line.c_str() + field.size() + 1);
    }
  }
  return 0;
}

std::size_t OpenDescriptors(pid_t pid) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++count;
  }
  return count;
}

// A sparse beacon: zeros but for a few marks, one at each end.
struct SparseBeacon {
  static constexpr std::uint64_t kSize = std::uint64_t{256} * 1024 * 1024;
  struct Mark {
    std::uint64_t offset;
    std::string text;
  };
  std::vector<Mark> marks{{0, "\x89PNG-start"},
                          {1024 * 1024 + 3, "one MiB and three"},
                          {kSize / 2 - 5, "across the middle"},
                          {kSize - 8, "the end."}};

  void Write(const std::filesystem::path& path) const {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
    for (const Mark& mark : marks) {
      EXPECT_EQ(::pwrite(fd, mark.text.data(), mark.text.size(), static_cast<off_t>(mark.offset)),
                static_cast<ssize_t>(mark.text.size()));
    }
    ::close(fd);
  }

  // Whether bytes, found at offset in the beacon, are what it holds there.
  bool Matches(const char* bytes, std::size_t n, std::uint64_t offset, std::vector<char>& expected) const {
    expected.assign(n, '\0');
    for (const Mark& mark : marks) {
      const std::uint64_t from = std::max(offset, mark.offset);
      const std::uint64_t to = std::min(offset + n, mark.offset + mark.text.size());
      if (from < to) std::memcpy(expected.data() + (from - offset), mark.text.data() + (from - mark.offset), to - from);
    }
    return std::memcmp(bytes, expected.data(), n) == 0;
  }
};

// One answer read off the socket as it comes, its body checked piece by
// piece and never held whole.
struct StreamedAnswer {
  int status = 0;
  std::uint64_t content_length = 0;
  std::uint64_t received = 0;
  bool intact = true;
};

StreamedAnswer ReadStreamed(HttpConnection& connection, const SparseBeacon& beacon) {
  StreamedAnswer answer;
  std::string head;
  std::vector<char> buffer(256 * 1024);
  std::vector<char> expected;
  bool in_body = false;
  for (;;) {
    pollfd entry{connection.Fd(), POLLIN, 0};
    if (::poll(&entry, 1, 30000) <= 0) break;
    const ssize_t got = ::recv(connection.Fd(), buffer.data(), buffer.size(), 0);
    if (got <= 0) break;
    const char* body = buffer.data();
    std::size_t n = static_cast<std::size_t>(got);
    if (!in_body) {
      head.append(buffer.data(), n);
      const std::size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      answer.status = std::atoi(head.c_str() + head.find(' ') + 1);
      const std::size_t length = head.find("Content-Length: ");
      if (length == std::string::npos || length > end) break;
      answer.content_length = std::stoull(head.substr(length + 16));
      const std::size_t in_head = head.size() - (end + 4);  // body bytes of this read
      body = buffer.data() + (n - in_head);
      n = in_head;
      in_body = true;
    }
    if (answer.received + n > answer.content_length) {
      answer.intact = false;
      break;
    }
    if (!beacon.Matches(body, n, answer.received, expected)) answer.intact = false;
    answer.received += n;
    if (answer.received == answer.content_length) break;
  }
  return answer;
}

class EmbeddedLimitsTest : public ServerTest {
 protected:
  // Starts the server under an open-file limit, soft and hard alike, so
  // that it cannot raise it.
  void StartWithFileLimit(int limit) {
    const std::string nofile = std::to_string(limit);
    server_ = std::make_unique<ServerProcess>(
        "/usr/bin/prlimit", std::vector<std::string>{"--nofile=" + nofile + ":" + nofile, TOLVEXAP_SERVER_BINARY,
                                                     "--listen", "127.0.0.1:0", "--threads", "4", "--data-dir",
                                                     data_.Path().string()});
  }
};

TEST_F(EmbeddedLimitsTest, AHugeBeaconIsSentAsAStreamInBoundedMemory) {
  constexpr int kClients = 4;
  const SparseBeacon beacon;
  beacon.Write(data_.File("dummy.png"));
  ZeroCounterFile();
  StartServer({"--request-timeout", "120"});
  const long rss_before = StatusKb(server_->Pid(), "VmRSS");

  // HEAD sends the length alone: the next answer on the connection is whole
  HttpConnection head = Connect();
  const HttpResponse headers = head.Request("HEAD", "/dmy?3");
  EXPECT_EQ(headers.status, 200);
  EXPECT_EQ(headers.Header("Content-Length"), std::to_string(SparseBeacon::kSize));
  EXPECT_EQ(head.Get("/text?4").body, "000000001");

  std::vector<StreamedAnswer> answers(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([this, &answers, &beacon, i] {
      try {
        HttpConnection connection = Connect();
        if (!connection.Send(connection.Format("GET", "/dmy?3"))) return;
        answers[static_cast<std::size_t>(i)] = ReadStreamed(connection, beacon);
      } catch (const std::exception& error) {
        ADD_FAILURE() << "client " << i << ": " << error.what();
      }
    });
  }
  for (std::thread& client : clients) client.join();

  for (const StreamedAnswer& answer : answers) {
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.content_length, SparseBeacon::kSize);
    EXPECT_EQ(answer.received, SparseBeacon::kSize);
    EXPECT_TRUE(answer.intact);
  }
  // A gigabyte went out; the server's peak grew by a small part of one beacon
  const long peak_growth_kb = StatusKb(server_->Pid(), "VmHWM") - rss_before;
  std::printf("%d beacons of %llu MiB: the server's peak grew by %ld KiB\n", kClients,
              static_cast<unsigned long long>(SparseBeacon::kSize >> 20), peak_growth_kb);
  EXPECT_LT(peak_growth_kb, static_cast<long>(SparseBeacon::kSize / 1024 / 8)) << "KiB";
  EXPECT_EQ(Slots()[3], kClients + 1);
}

TEST_F(EmbeddedLimitsTest, ConnectionsFillingTheOpenFileLimitCostNoCount) {
  constexpr int kFileLimit = 512;
  constexpr int kMostConnections = kFileLimit + 100;
  if (!std::filesystem::exists("/usr/bin/prlimit")) GTEST_SKIP() << "no prlimit";
  ZeroCounterFile();
  std::filesystem::copy_file(TOLVEXAP_DUMMY_PNG, data_.File("dummy.png"));
  std::ifstream beacon_file(TOLVEXAP_DUMMY_PNG, std::ios::binary);
  const std::string beacon((std::istreambuf_iterator<char>(beacon_file)), std::istreambuf_iterator<char>());
  StartWithFileLimit(kFileLimit);
  // The operator hears that the limit allows fewer than --max-connections
  EXPECT_TRUE(server_->WaitForStderr("open-file limit (" + std::to_string(kFileLimit) + ")")) << server_->Stderr();

  // Connections until one is not served: the server stops accepting
  std::vector<std::unique_ptr<HttpConnection>> admitted;
  std::unique_ptr<HttpConnection> waiting;
  for (int i = 0; i < kMostConnections && !waiting; ++i) {
    auto connection = std::make_unique<HttpConnection>(Port());
    HttpResponse response;
    if (connection->TryRequest(response, "GET", "/info", {}, {}, 1000ms) == ReadOutcome::kResponse) {
      ASSERT_EQ(response.status, 200);
      admitted.push_back(std::move(connection));
    } else {
      waiting = std::move(connection);
    }
  }
  ASSERT_NE(waiting, nullptr) << "every connection was served";
  std::printf("open-file limit %d: %zu connections served, the next one waits\n", kFileLimit, admitted.size());
  ASSERT_GE(admitted.size(), 32u);

  // Every admitted connection counts at once, each on a counting action
  const char* const targets[] = {"/text?7", "/png?8", "/dmy?9"};
  for (std::size_t i = 0; i < admitted.size(); ++i) {
    ASSERT_TRUE(admitted[i]->Send(admitted[i]->Format("GET", targets[i % 3])));
  }
  std::set<std::string> texts;
  std::size_t counted[3] = {0, 0, 0};
  for (std::size_t i = 0; i < admitted.size(); ++i) {
    SCOPED_TRACE(std::string(targets[i % 3]) + " on connection " + std::to_string(i));
    HttpResponse response;
    ASSERT_EQ(admitted[i]->TryRead(response), ReadOutcome::kResponse);
    EXPECT_EQ(response.status, 200);
    ++counted[i % 3];
    if (i % 3 == 0) {
      texts.insert(response.body);
    } else if (i % 3 == 1) {
      EXPECT_EQ(response.Header("Content-Type"), "image/png");
    } else {
      EXPECT_EQ(response.body, beacon);
    }
  }
  // Each count exact: every /text saw a value of its own, none 000000000
  ASSERT_EQ(texts.size(), counted[0]);
  EXPECT_EQ(*texts.begin(), "000000001");
  EXPECT_EQ(*texts.rbegin(), NineDigits(static_cast<long>(counted[0])));
  const std::vector<long> slots = Slots();
  EXPECT_EQ(slots[7], static_cast<long>(counted[0]));
  EXPECT_EQ(slots[8], static_cast<long>(counted[1]));
  EXPECT_EQ(slots[9], static_cast<long>(counted[2]));
  EXPECT_EQ(AccessLogRecords().size(), counted[1] + counted[2]);
  EXPECT_EQ(server_->Stderr().find("Too many open files"), std::string::npos) << server_->Stderr();

  // Once one leaves, the waiting connection is taken in and served
  admitted.back().reset();
  HttpResponse late;
  ASSERT_EQ(waiting->TryRead(late, false, 10s), ReadOutcome::kResponse);
  EXPECT_EQ(late.status, 200);
}

TEST_F(EmbeddedLimitsTest, RefusedConnectionsHoldNoDescriptorOnceAnswered) {
  constexpr int kRefused = 50;
  ZeroCounterFile();
  StartServer({"--max-connections", "1"});
  HttpConnection held = Connect();
  EXPECT_EQ(held.Get("/info").status, 200);
  const std::size_t descriptors = OpenDescriptors(server_->Pid());

  // Each sends a request and keeps its end open after the answer
  std::vector<std::unique_ptr<HttpConnection>> refused;
  for (int i = 0; i < kRefused; ++i) {
    refused.push_back(std::make_unique<HttpConnection>(Port()));
    HttpResponse response;
    ASSERT_EQ(refused.back()->TryRequest(response, "GET", "/text?1"), ReadOutcome::kResponse);
    EXPECT_EQ(response.status, 503);
    EXPECT_FALSE(response.keep_alive);
  }
  // Closed at once, not left lingering while the clients stay
  std::size_t now = OpenDescriptors(server_->Pid());
  for (int i = 0; i < 100 && now > descriptors; ++i) {
    std::this_thread::sleep_for(10ms);
    now = OpenDescriptors(server_->Pid());
  }
  EXPECT_LE(now, descriptors);
  for (auto& connection : refused) EXPECT_TRUE(connection->WaitClosed(5s));
  EXPECT_EQ(Slots()[1], 0);
  EXPECT_EQ(held.Get("/text?1").body, "000000001");
}

}  // namespace
}  // namespace tolvexap::testing
