// Hostile clients against the embedded server: slow headers, endless bodies,
// idle crowds, pipelining floods, clients that never read. Each gets a 4xx or
// a close within a bound and is never counted, and other clients are served
// all along. Bad requests one by one, the connection limit and forged log
// lines are the integration tests' (test_embedded_http, test_embedded_actions).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/counter_form.h"
#include "support/server_fixture.h"

namespace tolvexap::reliability {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using Clock = std::chrono::steady_clock;

constexpr int kRequestTimeoutSeconds = 2;
constexpr int kIdleTimeoutSeconds = 2;
// Time enough past the server's own time-outs for any honest close.
constexpr auto kCloseBound = std::chrono::seconds(kRequestTimeoutSeconds + 8);
constexpr std::size_t kHostileSlot = 9;  // hostile requests name this counter
constexpr std::size_t kProbeSlot = 1;    // the well-behaved client's

// How a hostile connection ended.
struct Ending {
  bool closed = false;   // the server closed it
  int status = 0;        // the status of the answer it sent first, if any
  std::chrono::milliseconds after{};
};

// Sends `bytes`, then waits for the server's answer and close.
Ending SendAndWatch(std::uint16_t port, const std::string& bytes) {
  HttpConnection conn(port, kAnswerWait);
  const auto start = Clock::now();
  conn.Send(bytes);
  Ending ending;
  std::string got;
  ending.closed = conn.WaitClosed(kCloseBound, &got);
  ending.after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  if (got.rfind("HTTP/1.", 0) == 0 && got.size() > 12) ending.status = std::atoi(got.c_str() + 9);
  return ending;
}

class ServerHostileReliability : public ServerTest {
 protected:
  // An all-zero counter file, so every counting request counts, and a beacon.
  void SetUp() override {
    ZeroCounterFile();
    InstallBeacon();
  }

  void StartHardened(std::vector<std::string> extra = {}) {
    extra.insert(extra.end(), {"--request-timeout", std::to_string(kRequestTimeoutSeconds), "--idle-timeout",
                               std::to_string(kIdleTimeoutSeconds)});
    StartServer(extra);
    StartProbe();
  }

  // A well-behaved client asking all along; it must never miss an answer.
  void StartProbe() {
    probe_ = std::thread([this] {
      HttpConnection conn(kAnswerWait);
      for (int i = 0; i < 100000 && !stop_probe_.load(); ++i) {
        if (!conn.IsOpen() && !conn.Connect(server_->Port())) {
          probe_failures_.fetch_add(1);
          continue;
        }
        HttpResponse r;
        const ReadOutcome outcome = conn.TryRequest(r, "GET", "/text?1", {}, {}, 5000ms);
        if (outcome != ReadOutcome::kResponse || r.status != 200 || !IsNineDigits(r.body)) {
          probe_failures_.fetch_add(1);
          conn.Close();
        } else {
          probe_answers_.fetch_add(1);
        }
        std::this_thread::sleep_for(5ms);
      }
    });
  }

  // Stops the probe; it must have been served all along.
  void FinishProbe() {
    if (!probe_.joinable()) return;
    stop_probe_.store(true);
    probe_.join();
    EXPECT_EQ(probe_failures_.load(), 0u) << "a well-behaved client went unserved";
    EXPECT_GT(probe_answers_.load(), 0u);
    std::printf("probe answers %llu\n", static_cast<unsigned long long>(probe_answers_.load()));
    probed_ = true;
  }

  // Nothing hostile was counted, and every probe answer was.
  void TearDown() override {
    FinishProbe();
    if (server_ != nullptr) {
      EXPECT_TRUE(StopServer());
    }
    if (probed_) {
      const std::string file = CounterFile();
      EXPECT_TRUE(InStandardForm(file));
      EXPECT_EQ(SlotValueOf(file, kHostileSlot), hostile_counted_) << "a refused request was counted";
      EXPECT_EQ(SlotValueOf(file, kProbeSlot), static_cast<std::int32_t>(probe_answers_.load()));
    }
    ServerTest::TearDown();
  }

  std::thread probe_;
  std::atomic<bool> stop_probe_{false};
  std::atomic<std::uint64_t> probe_answers_{0};
  std::atomic<std::uint64_t> probe_failures_{0};
  bool probed_ = false;
  std::int32_t hostile_counted_ = 0;  // hostile requests that were legitimately counted
};

TEST_F(ServerHostileReliability, SlowHeadersAreCutOff) {
  StartHardened();
  HttpConnection slow = Connect();
  const std::string request = "GET /text?9 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(4000, 'z');
  const auto start = Clock::now();
  bool closed = false;
  // One byte every 100 ms, never finishing the headers.
  for (std::size_t i = 0; i < request.size() && Clock::now() - start < kCloseBound; ++i) {
    if (!slow.Send(request.substr(i, 1)) || slow.WaitClosed(100ms)) {
      closed = true;
      break;
    }
  }
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  std::printf("slow headers closed after %lld ms\n", static_cast<long long>(after.count()));
  EXPECT_TRUE(closed) << "a request that never completes kept its connection";
}

TEST_F(ServerHostileReliability, EndlessBodiesAreCutOff) {
  StartHardened();
  // Announced but never sent.
  const Ending stalled = SendAndWatch(server_->Port(), "POST /text?9 HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n0123");
  EXPECT_TRUE(stalled.closed) << "an unfinished body kept its connection";
  EXPECT_TRUE(stalled.status == 0 || (stalled.status >= 400 && stalled.status < 500)) << stalled.status;
  // Larger than the server takes.
  const Ending huge = SendAndWatch(server_->Port(),
                                   "POST /text?9 HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n0123");
  EXPECT_TRUE(huge.closed);
  EXPECT_TRUE(huge.status == 0 || (huge.status >= 400 && huge.status < 500)) << huge.status;
  // Chunks that never end.
  HttpConnection chunks = Connect();
  chunks.Send("POST /text?9 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  const auto start = Clock::now();
  bool closed = false;
  for (int i = 0; i < 10000 && Clock::now() - start < kCloseBound + 20s; ++i) {
    if (!chunks.Send("400\r\n" + std::string(1024, 'b') + "\r\n") || chunks.WaitClosed(1ms)) {
      closed = true;
      break;
    }
  }
  EXPECT_TRUE(closed) << "an endless chunked body was taken in without bound";
  std::printf("endless bodies: stalled %d after %lld ms, huge %d, chunked closed after %lld ms\n", stalled.status,
              static_cast<long long>(stalled.after.count()), huge.status,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
}

TEST_F(ServerHostileReliability, IdleCrowdDoesNotStarveOthers) {
  StartHardened();
  std::vector<std::unique_ptr<HttpConnection>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<HttpConnection>(kAnswerWait));
    ASSERT_TRUE(idle.back()->Connect(server_->Port())) << "idle connection " << i << " refused";
  }
  // Served while the crowd sits there.
  HttpConnection conn = Connect();
  for (int i = 0; i < 10; ++i) {
    HttpResponse r;
    ASSERT_EQ(conn.TryRequest(r, "GET", "/info"), ReadOutcome::kResponse);
    EXPECT_EQ(r.status, 200);
  }
  // And the crowd is sent away once idle for too long.
  int closed = 0;
  for (auto& c : idle) closed += c->WaitClosed(kCloseBound) ? 1 : 0;
  EXPECT_EQ(closed, 300) << "idle connections were kept past the idle time";
}

TEST_F(ServerHostileReliability, PipeliningFloodIsAnsweredInOrder) {
  StartHardened();
  constexpr int kFlood = 500;
  std::string flood;
  for (int i = 0; i < kFlood; ++i) flood += "GET /text?9 HTTP/1.1\r\nHost: x\r\n\r\n";
  HttpConnection conn = Connect();
  ASSERT_TRUE(conn.Send(flood));
  int answered = 0;
  std::int64_t last = 0;
  for (; answered < kFlood; ++answered) {
    HttpResponse r;
    if (conn.TryRead(r, false, 10000ms) != ReadOutcome::kResponse) break;
    ASSERT_EQ(r.status, 200);
    ASSERT_TRUE(IsNineDigits(r.body));
    EXPECT_EQ(std::stoll(r.body), last + 1) << "answers out of order or a count skipped";
    last = std::stoll(r.body);
  }
  std::printf("pipelined: %d of %d answered\n", answered, kFlood);
  // All answered, or cut off with a close: either way each answer counted once.
  if (answered < kFlood) {
    EXPECT_TRUE(conn.WaitClosed(kCloseBound));
  }
  EXPECT_GT(answered, 0);
  hostile_counted_ = answered;
}

TEST_F(ServerHostileReliability, ClientThatNeverReadsIsDropped) {
  StartHardened();
  // Far more answer bytes (BMPs of 5 KiB) than the socket buffers hold, none
  // of them read.
  constexpr int kRequests = 5000;
  constexpr std::size_t kSlot = 13;
  std::string burst;
  for (int i = 0; i < 100; ++i) burst += "GET /bmp?13 HTTP/1.1\r\nHost: x\r\n\r\n";
  HttpConnection hog = Connect();
  int sent = 0;
  while (sent < kRequests && hog.Send(burst)) sent += 100;
  // Longer than the server's send time-out, then read what is there.
  std::this_thread::sleep_for(std::chrono::seconds(kRequestTimeoutSeconds + 3));
  std::string received;
  const bool closed = hog.WaitClosed(kCloseBound, &received);
  std::size_t answers = 0;
  for (std::size_t at = received.find("HTTP/1.1 200"); at != std::string::npos;
       at = received.find("HTTP/1.1 200", at + 1)) {
    ++answers;
  }
  // What was counted but lost: answers written before the close, discarded
  // by the reset that closing over unread requests sends.
  std::printf("non-reading client: %d requests sent, %zu answers received, %d counted\n", sent, answers,
              SlotValueOf(CounterFile(), kSlot));
  EXPECT_TRUE(closed) << "a client that never reads kept its connection";
  EXPECT_LT(answers, static_cast<std::size_t>(sent));
}

}  // namespace
}  // namespace tolvexap::reliability
