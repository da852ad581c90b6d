// Hostile clients against the embedded server: slow headers, endless bodies,
// idle crowds, pipelining floods, oversized headers, bad framing, line breaks
// smuggled into header values. Each gets a 4xx or a close within a bound, is
// never counted, never forges a log line, and other clients are served all
// along.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "counter_form.h"
#include "log_records.h"
#include "server_fixture.h"

namespace tolvexap::reliability {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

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
    if (server_ != nullptr) server_->Stop();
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

TEST_F(ServerHostileReliability, ConnectionLimitAnswersClearly) {
  constexpr int kLimit = 4;
  StartServer({"--max-connections", std::to_string(kLimit), "--request-timeout", "30", "--idle-timeout", "30"});
  std::vector<std::unique_ptr<HttpConnection>> held;
  for (int i = 0; i < kLimit; ++i) {
    held.push_back(std::make_unique<HttpConnection>(server_->Port(), kAnswerWait));
    HttpResponse r;
    ASSERT_EQ(held.back()->TryRequest(r, "GET", "/info"), ReadOutcome::kResponse)
        << "connection " << i << " within the limit was refused";
    EXPECT_EQ(r.status, 200);
  }
  // One past the limit: a clear answer, then the close.
  HttpConnection extra = Connect();
  HttpResponse refused;
  const ReadOutcome outcome = extra.TryRequest(refused, "GET", "/text?9", {}, {}, 10000ms);
  std::printf("past the limit: %s status %d\n", HttpConnection::OutcomeName(outcome), refused.status);
  ASSERT_EQ(outcome, ReadOutcome::kResponse) << "no answer past the connection limit";
  EXPECT_EQ(refused.status, 503);
  EXPECT_TRUE(extra.WaitClosed(kCloseBound));

  // Room again once one leaves.
  held.front()->Close();
  bool served = false;
  for (int attempt = 0; attempt < 100 && !served; ++attempt) {
    HttpConnection again(kAnswerWait);
    HttpResponse r;
    served = again.Connect(server_->Port()) &&
             again.TryRequest(r, "GET", "/info", {}, {}, 2000ms) == ReadOutcome::kResponse && r.status == 200;
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served) << "a freed connection slot was not reused";
  const std::string file = CounterFile();
  EXPECT_EQ(SlotValueOf(file, kHostileSlot), 0) << "the refused request was counted";
  server_->Stop();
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

TEST_F(ServerHostileReliability, MalformedRequestsAreRefusedAndNotCounted) {
  StartHardened();
  const std::string start = "POST /text?9 HTTP/1.1\r\nHost: x\r\n";
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"oversized header", "GET /text?9 HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n"},
      {"many headers", "GET /text?9 HTTP/1.1\r\n" + [] {
         std::string h;
         for (int i = 0; i < 2000; ++i) h += "X-" + std::to_string(i) + ": v\r\n";
         return h;
       }() + "\r\n"},
      {"oversized target", "GET /text?9" + std::string(64 * 1024, '9') + " HTTP/1.1\r\n\r\n"},
      {"length and chunked", start + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"negative length", start + "Content-Length: -1\r\n\r\n"},
      {"garbage length", start + "Content-Length: 12abc\r\n\r\n"},
      {"two lengths", start + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
      {"garbage chunk size", start + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n"},
      {"chunk size overflow", start + "Transfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFFFF\r\nx\r\n"},
      {"unknown coding", start + "Transfer-Encoding: gzip\r\n\r\n"},
      {"garbage request line", "GARBAGE\r\n\r\n"},
      {"no version", "GET /text?9\r\n\r\n"},
      {"bad version", "GET /text?9 HTTP/9.9\r\n\r\n"},
      {"NUL in header", "GET /text?9 HTTP/1.1\r\nUser-Agent: a\0b\r\n\r\n"s},
      {"bare CR in header", "GET /text?9 HTTP/1.1\r\nUser-Agent: a\rIP = 6.6.6.6\r\n\r\n"},
      {"space before colon", "GET /text?9 HTTP/1.1\r\nHost : x\r\n\r\n"},
  };
  for (const auto& c : cases) {
    const Ending ending = SendAndWatch(server_->Port(), c.bytes);
    std::printf("%-22s -> status %d, closed %d after %lld ms\n", c.name, ending.status, ending.closed ? 1 : 0,
                static_cast<long long>(ending.after.count()));
    EXPECT_TRUE(ending.closed) << c.name << ": the connection was kept";
    // 505 is the one fitting 5xx: a version the server does not speak.
    EXPECT_TRUE(ending.status == 0 || (ending.status >= 400 && ending.status < 500) || ending.status == 505)
        << c.name << ": answered " << ending.status;
  }
}

TEST_F(ServerHostileReliability, LineBreaksInHeaderValuesNeverForgeLogLines) {
  StartHardened();
  const std::string forged = "2003/01/01 00:00:00 9/000000999";
  const std::string cases[] = {
      // obs-fold: a continuation line that would start a forged record
      "GET /png?9 HTTP/1.1\r\nHost: x\r\nUser-Agent: a\r\n " + forged + "\r\n\r\n",
      "GET /dmy?9 HTTP/1.1\r\nHost: x\r\nReferer: r\r\n\t\r\n" + forged + "\r\n\r\n",
      // bare LF and bare CR inside a value
      "GET /png?9 HTTP/1.1\r\nHost: x\r\nUser-Agent: a\n\n" + forged + "\r\n\r\n",
      "GET /dmy?9 HTTP/1.1\r\nHost: x\r\nFrom: a\r\r" + forged + "\r\n\r\n",
      // a percent-encoded line break stays text
      "GET /png?9 HTTP/1.1\r\nHost: x\r\nUser-Agent: a%0A%0A" + forged + "\r\n\r\n",
  };
  int answered = 0;
  for (const std::string& bytes : cases) {
    HttpConnection conn = Connect();
    conn.Send(bytes);
    HttpResponse r;
    const bool ok = conn.TryRead(r, false, 10000ms) == ReadOutcome::kResponse;
    if (ok && r.status == 200) ++answered;
    std::printf("line-break case %d -> %s %d\n", static_cast<int>(&bytes - cases), ok ? "status" : "closed", r.status);
    EXPECT_TRUE(!ok || r.status == 200 || (r.status >= 400 && r.status < 500)) << r.status;
  }
  hostile_counted_ = answered;
  FinishProbe();
  server_->Stop();  // every record is on disk

  std::size_t stray = 0;
  const std::vector<LogRecord> records = ReadLogs(data_->Path(), stray);
  std::printf("line-break requests answered %d, log records %zu\n", answered, records.size());
  EXPECT_EQ(stray, 0u);
  EXPECT_EQ(records.size(), static_cast<std::size_t>(answered)) << "records do not match the answers";
  for (const LogRecord& record : records) {
    EXPECT_TRUE(record.well_formed) << "a record was split";
    EXPECT_EQ(record.number, 9);
    EXPECT_NE(record.text, "000000999") << "a forged record";
    EXPECT_EQ(record.fields.count("IP"), 1u);
    if (record.fields.count("IP") != 0) {
      EXPECT_EQ(record.fields.at("IP"), "127.0.0.1");
    }
  }
}

}  // namespace
}  // namespace tolvexap::reliability
