// Bounded mixed load on all five paths at concurrency 32 (the instance
// limit): no error answers, every count in the file, exactly one whole log
// record per /png and /dmy answer, and the server's memory sampled.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "classlib/streams.h"
#include "counter/webmain.h"
#include "soak.h"
#include "support/access_log.h"
#include "support/counter_form.h"
#include "support/server_fixture.h"

namespace tolvexap::reliability {
namespace {

using namespace testing;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kClients = 32;

// What one answered request was, for the checks afterwards.
struct Outcome {
  std::string path;
  std::int32_t number;  // as requested
  std::string agent;
  std::string body;     // /text only
};

// A query and the counter number it means.
struct Query {
  const char* text;
  std::int32_t number;
};
constexpr Query kQueries[] = {{"5", 5}, {"0", 0}, {"12abc", 12}, {"300", 300}, {"-1", -1}, {"", 0}, {"7&x=1", 7}};
constexpr const char* kPaths[] = {"/text", "/bmp", "/png", "/dmy", "/info"};

std::size_t SlotOf(std::int32_t number) { return number >= 0 && number < 256 ? static_cast<std::size_t>(number) : 0; }

class ServerLoadReliability : public ServerTest {
 protected:
  // An all-zero counter file, so every counting request counts, and a beacon.
  void SetUp() override {
    ZeroCounterFile();
    InstallBeacon();
  }
};

TEST_F(ServerLoadReliability, MixedLoadOnAllPaths) {
  ServerProcess& server = StartServer({"--threads", "8"});
  // A fixed count by default; with a soak, until its time is up (and never
  // more than a bounded count).
  const double soak = SoakSeconds(0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(soak);
  const int per_client = soak > 0 ? 20000 : 60;
  auto more = [&](int i) { return i < per_client && (soak <= 0 || std::chrono::steady_clock::now() < until); };

  // Memory, sampled while the load runs.
  std::atomic<bool> sampling{true};
  long peak_kb = 0;
  long first_kb = server.VmRssKb();
  std::thread sampler([&] {
    while (sampling.load()) {
      peak_kb = std::max(peak_kb, server.VmRssKb());
      std::this_thread::sleep_for(20ms);
    }
  });

  std::mutex mutex;
  std::vector<Outcome> outcomes;
  std::vector<std::string> failures;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      HttpConnection conn(kAnswerWait);
      // Fixed count by default; with a soak, until its time is up.
      for (int i = 0; more(i); ++i) {
        const std::string path = kPaths[(c + i) % 5];
        const Query& query = kQueries[(c * 3 + i) % 7];
        const std::string agent = "reliability/" + std::to_string(c) + "." + std::to_string(i);
        std::string target = path;
        if (*query.text != '\0') target += std::string("?") + query.text;
        // Every seventh request on a new connection; POST now and then.
        if (i % 7 == 0) conn.Close();
        if (!conn.IsOpen() && !conn.Connect(server.Port())) {
          std::lock_guard<std::mutex> hold(mutex);
          failures.push_back("connect failed");
          continue;
        }
        // A POST goes with Content-Length: 0.
        const char* method = i % 11 == 0 ? "POST" : "GET";
        const HttpHeaders headers{{"User-Agent", agent}, {"Referer", "http://page.example/" + std::to_string(i)}};
        HttpResponse r;
        std::string problem;
        if (conn.TryRequest(r, method, target, headers) != ReadOutcome::kResponse) {
          problem = "no answer";
          conn.Close();
        } else if (r.status != 200) {
          problem = "status " + std::to_string(r.status);
        } else if (r.Header("content-length") != std::to_string(r.body.size())) {
          problem = "Content-Length differs from the body";
        } else if (path == "/text" && !IsNineDigits(r.body)) {
          problem = "/text body " + r.body;
        } else if (path == "/bmp" && (r.Header("content-type") != "image/bmp" || r.body.rfind("BM", 0) != 0)) {
          problem = "/bmp is no BMP";
        } else if (path == "/png" && (r.body.rfind("\x89PNG", 0) != 0 || r.Header("cache-control") != "no-cache")) {
          problem = "/png is no PNG with no-cache";
        } else if (path == "/dmy" && r.body != kBeaconBytes) {
          problem = "/dmy is not the beacon";
        } else if (path == "/info" && r.Header("content-type") != kInfoContentType) {
          problem = "/info content type " + r.Header("content-type").value_or("none");
        }
        std::lock_guard<std::mutex> hold(mutex);
        if (!problem.empty()) {
          failures.push_back(path + ": " + problem);
        } else {
          outcomes.push_back({path, query.number, agent, path == "/text" ? r.body : ""});
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();
  sampling.store(false);
  sampler.join();
  const long last_kb = server.VmRssKb();
  ASSERT_TRUE(StopServer());

  std::printf("answered %zu requests, %zu failures; VmRSS start %ld KiB, peak %ld KiB, end %ld KiB\n", outcomes.size(),
              failures.size(), first_kb, peak_kb, last_kb);
  ::testing::Test::RecordProperty("peak_vmrss_kb", static_cast<int>(peak_kb));
  ASSERT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();

  // Counts: each counting answer added exactly one to its slot.
  std::map<std::size_t, std::int64_t> expected_count;
  std::map<std::string, const Outcome*> logged_by_agent;
  for (const Outcome& o : outcomes) {
    if (o.path == "/info") continue;
    ++expected_count[SlotOf(o.number)];
    if (o.path == "/png" || o.path == "/dmy") logged_by_agent[o.agent] = &o;
  }
  const std::string file = CounterFile();
  EXPECT_TRUE(InStandardForm(file));
  for (const auto& [slot, count] : expected_count) {
    EXPECT_EQ(SlotValueOf(file, slot), count) << "slot " << slot;
  }

  // Log: one whole record per /png and /dmy answer, nothing else.
  const AccessLogs logs = ReadAccessLogs(data_.Path());
  const std::vector<AccessLogRecord>& records = logs.records;
  EXPECT_EQ(logs.stray_bytes, 0u) << "bytes outside whole records";
  EXPECT_EQ(records.size(), logged_by_agent.size());
  std::map<std::size_t, std::set<std::string>> texts_seen;  // per slot: each count handed out once
  for (const Outcome& o : outcomes) {
    if (o.path == "/text") {
      EXPECT_TRUE(texts_seen[SlotOf(o.number)].insert(o.body).second) << "count given twice";
    }
  }
  std::set<std::string> agents_logged;
  for (const AccessLogRecord& record : records) {
    ASSERT_TRUE(record.well_formed) << "a malformed log record";
    EXPECT_EQ(record.fields.at("IP"), "127.0.0.1");
    const std::string& agent = record.fields.at("AGENT");
    EXPECT_TRUE(agents_logged.insert(agent).second) << "logged twice: " << agent;
    const auto it = logged_by_agent.find(agent);
    ASSERT_NE(it, logged_by_agent.end()) << "logged but never answered as /png or /dmy: " << agent;
    EXPECT_EQ(record.number, it->second->number) << "logged number is not the requested one";
    EXPECT_TRUE(texts_seen[SlotOf(record.number)].insert(record.text).second) << "count given twice: " << record.text;
    EXPECT_LE(std::stoll(record.text), expected_count[SlotOf(record.number)]);
  }
}

}  // namespace
}  // namespace tolvexap::reliability
