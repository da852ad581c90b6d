// tolvexap-server at the edge of its resources: a beacon far larger than an
// answer should hold in memory.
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
#include "embedded_fixture.h"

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

class EmbeddedLimitsTest : public EmbeddedServerTest {};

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

}  // namespace
}  // namespace tolvexap::testing
