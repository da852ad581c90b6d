// The server is SIGKILLed in the middle of a burst of /text requests and
// restarted, again and again. Every answered count is in the file afterwards;
// the only counts that may exceed the answers are the requests in flight at
// a kill (at most one per client per kill).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "soak.h"
#include "support/counter_form.h"
#include "support/server_fixture.h"

namespace tolvexap::reliability {
namespace {

using namespace testing;

using namespace std::chrono_literals;

constexpr int kSlot = 3;

class ServerKillReliability : public ServerTest {
 protected:
  // An all-zero counter file, so every counting request counts, and a beacon.
  void SetUp() override {
    ZeroCounterFile();
    InstallBeacon();
  }
};

TEST_F(ServerKillReliability, CountsSurviveKilledServers) {
  ServerProcess& server = StartServer();
  constexpr int kClients = 8;
  const double seconds = SoakSeconds(4.0);
  const int kills_wanted = seconds <= 4.0 ? 6 : static_cast<int>(seconds * 1.5);

  std::atomic<std::uint16_t> port{server.Port()};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> answered{0};
  std::atomic<std::uint64_t> backwards{0};
  std::atomic<std::uint64_t> bad_answers{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      HttpConnection conn(kAnswerWait);
      std::int64_t last = 0;
      // Bounded: the stop flag, and at most this many requests per client.
      for (int i = 0; i < 2000000 && !stop.load(); ++i) {
        if (!conn.IsOpen() && !conn.Connect(port.load())) {
          std::this_thread::sleep_for(2ms);
          continue;
        }
        HttpResponse r;
        if (conn.TryRequest(r, "GET", "/text?3", {}, {}, 5000ms) != ReadOutcome::kResponse) {
          conn.Close();  // the server died under us: this request is in doubt
          continue;
        }
        if (r.status != 200 || !IsNineDigits(r.body)) {
          bad_answers.fetch_add(1);
          continue;
        }
        const std::int64_t value = std::stoll(r.body);
        if (value <= last) backwards.fetch_add(1);
        last = value;
        answered.fetch_add(1);
      }
    });
  }

  std::mt19937 random(4242);
  int kills = 0;
  const auto per_kill = std::chrono::duration<double>(seconds / (kills_wanted + 1));
  for (; kills < kills_wanted; ++kills) {
    std::this_thread::sleep_for(std::chrono::duration<double>(per_kill.count() * (0.5 + static_cast<double>(random() % 100) / 100.0)));
    server.Restart();
    port.store(server.Port());
  }
  std::this_thread::sleep_for(per_kill);
  stop.store(true);
  for (std::thread& t : clients) t.join();
  ASSERT_TRUE(StopServer());

  const std::string file = CounterFile();
  const auto total = static_cast<std::uint64_t>(SlotValueOf(file, kSlot));
  const std::uint64_t done = answered.load();
  std::printf("kills %d, answered %llu, counter %llu, in doubt %llu\n", kills, static_cast<unsigned long long>(done),
              static_cast<unsigned long long>(total), static_cast<unsigned long long>(total - done));
  EXPECT_TRUE(InStandardForm(file));
  EXPECT_GE(total, done) << "answered counts were lost";
  EXPECT_LE(total, done + static_cast<std::uint64_t>(kills) * kClients) << "more counted than was in flight";
  EXPECT_EQ(backwards.load(), 0u) << "a client saw the counter go back across a restart";
  EXPECT_EQ(bad_answers.load(), 0u);
  EXPECT_GT(done, static_cast<std::uint64_t>(kills) * kClients) << "too little traffic to mean anything";
}

}  // namespace
}  // namespace tolvexap::reliability
