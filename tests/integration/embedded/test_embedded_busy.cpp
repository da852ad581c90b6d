// tolvexap-server with requests stuck in handlers: the test holds the real
// counting lock (the one every server of this user shares) for a moment, so
// /text requests wait inside the handlers.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "counter/counterfile.h"
#include "counter/exclusive.h"
#include "support/server_fixture.h"

namespace tolvexap::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kInstances = 32;

// The machine-wide counting lock, held for one scope at most.
class HeldLock {
 public:
  HeldLock() {
    if (!lock_.Lock()) throw std::runtime_error("cannot take the counting lock");
  }
  ~HeldLock() { lock_.Unlock(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  void Release() { lock_.Unlock(); }

 private:
  TExclusiveLock lock_;
};

// Whether the server has read all that a connection sent: the receive queue
// of its end of the connection, as the kernel lists it, is empty.
bool ServerHasRead(std::uint16_t server_port, std::uint16_t client_port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // column titles
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    const auto port_of = [](const std::string& address) {
      return static_cast<std::uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
    };
    if (port_of(local) == server_port && port_of(remote) == client_port) {
      return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16) == 0;
    }
  }
  return false;
}

void WaitUntilServerHasRead(std::uint16_t server_port, const std::vector<HttpConnection>& connections) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (const HttpConnection& connection : connections) {
    while (!ServerHasRead(server_port, connection.LocalPort())) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the server reads no requests");
      std::this_thread::sleep_for(1ms);
    }
  }
  // From reading to taking an instance is a few steps on the server's side
  std::this_thread::sleep_for(50ms);
}

std::vector<HttpConnection> Connections(std::uint16_t port, std::size_t count) {
  std::vector<HttpConnection> connections;
  connections.reserve(count);
  for (std::size_t i = 0; i < count; ++i) connections.emplace_back(port);
  return connections;
}

void SendToAll(std::vector<HttpConnection>& connections, const std::string& target) {
  for (HttpConnection& connection : connections) ASSERT_TRUE(connection.Send(connection.Format("GET", target)));
}

// Waits until every instance is in a handler. With --queue-limit 0 nothing
// can queue beyond the 32 handlers, so /info, which needs an instance too,
// is then refused. Bounded in tries and time.
bool WaitUntilAllInstancesInUse(HttpConnection& probe) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (probe.Get("/info").status == 503) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Each connection's answer is 200 and a value of its own, 1 up to their
// number: every request counted exactly once.
void ExpectEachCountedOnce(std::vector<HttpConnection>& connections) {
  std::set<std::string> bodies;
  for (HttpConnection& connection : connections) {
    const HttpResponse response = connection.Read();
    EXPECT_EQ(response.status, 200);
    bodies.insert(response.body);
  }
  EXPECT_EQ(bodies.size(), connections.size());
  EXPECT_EQ(*bodies.rbegin(), NineDigits(static_cast<long>(connections.size())));
}

class EmbeddedBusyTest : public ServerTest {};

// A burst larger than the instances waits for them: every request is
// answered and counted once the lock is free again.
TEST_F(EmbeddedBusyTest, RequestsBeyondTheInstancesWaitAndAreAllCounted) {
  constexpr std::size_t kRequests = kInstances + 16;
  ZeroCounterFile();
  StartServer();
  std::vector<HttpConnection> held = Connections(Port(), kRequests);
  {
    HeldLock lock;
    SendToAll(held, "/text?1");
    WaitUntilServerHasRead(Port(), held);
    // Still waiting, not refused, while the lock is held
    HttpResponse early;
    EXPECT_EQ(held.back().TryRead(early, false, 200ms), ReadOutcome::kTimeout);
    lock.Release();
  }
  ExpectEachCountedOnce(held);
  EXPECT_EQ(Slots()[1], static_cast<long>(kRequests));
}

// Once the queue is full a request gets the 503 page at once and counts
// nothing; with room again the next is served.
TEST_F(EmbeddedBusyTest, ARequestPastTheQueueBoundIsRefusedAtOnceAndCountsNothing) {
  ZeroCounterFile();
  StartServer({"--queue-limit", "0"});
  std::vector<HttpConnection> held = Connections(Port(), kInstances);
  HttpConnection extra = Connect();
  HttpConnection probe = Connect();
  {
    HeldLock lock;
    SendToAll(held, "/text?1");
    WaitUntilServerHasRead(Port(), held);
    ASSERT_TRUE(WaitUntilAllInstancesInUse(probe)) << "the 32 requests never all reached a handler";

    ASSERT_TRUE(extra.Send(extra.Format("GET", "/text?1")));
    HttpResponse refused;
    ASSERT_EQ(extra.TryRead(refused, false, 5s), ReadOutcome::kResponse);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.Header("Content-Type"), "text/html");
    EXPECT_TRUE(refused.keep_alive);
    lock.Release();
  }

  ExpectEachCountedOnce(held);

  EXPECT_EQ(extra.Get("/text?1").body, "000000033");
  EXPECT_EQ(Slots()[1], static_cast<long>(kInstances) + 1);
}

// A request that waited in the queue past --queue-timeout gets the 503 page
// and counts nothing; those in the handlers meanwhile are all counted.
TEST_F(EmbeddedBusyTest, ARequestQueuedPastTheQueueTimeOutGetsThe503Page) {
  constexpr std::size_t kQueued = 8;
  ZeroCounterFile();
  StartServer({"--queue-timeout", "1"});
  std::vector<HttpConnection> handled = Connections(Port(), kInstances);
  std::vector<HttpConnection> queued = Connections(Port(), kQueued);
  HttpConnection probe = Connect();
  {
    HeldLock lock;
    SendToAll(handled, "/text?1");
    WaitUntilServerHasRead(Port(), handled);
    SendToAll(queued, "/text?1");
    WaitUntilServerHasRead(Port(), queued);
    // Past the time-out while all handlers wait for the lock.
    std::this_thread::sleep_for(1500ms);
    lock.Release();
  }
  ExpectEachCountedOnce(handled);
  for (HttpConnection& connection : queued) {
    const HttpResponse refused = connection.Read();
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.Header("Content-Type"), "text/html");
  }
  EXPECT_EQ(Slots()[1], static_cast<long>(kInstances));
  EXPECT_EQ(probe.Get("/text?1").body, "000000033");
}

// A request waiting for a handler thread holds no instance: more busy
// keep-alive clients than instances are all answered, none refused.
TEST_F(EmbeddedBusyTest, MoreClientsThanInstancesAreAllAnsweredAndCounted) {
  constexpr int kClients = 2 * static_cast<int>(kInstances);
  constexpr int kEach = 30;  // every third an /info, answered without the lock
  ZeroCounterFile();
  StartServer();
  std::vector<std::vector<HttpResponse>> answers(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([this, &answers, i] {
      try {
        HttpConnection connection = Connect();
        for (int j = 0; j < kEach; ++j) {
          answers[static_cast<std::size_t>(i)].push_back(connection.Get(j % 3 == 2 ? "/info" : "/text?5"));
        }
      } catch (const std::exception& error) {
        ADD_FAILURE() << "client " << i << ": " << error.what();
      }
    });
  }
  for (std::thread& client : clients) client.join();

  std::set<std::string> counted;
  int refused = 0;
  int failed = 0;
  for (const auto& list : answers) {
    for (std::size_t j = 0; j < list.size(); ++j) {
      if (list[j].status == 503) ++refused;
      if (list[j].status != 200) ++failed;
      if (j % 3 != 2) counted.insert(list[j].body);
    }
  }
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(failed, 0);
  constexpr int kTexts = kClients * (kEach - kEach / 3);
  EXPECT_EQ(Slots()[5], kTexts);
  EXPECT_EQ(counted.size(), static_cast<std::size_t>(kTexts)) << "a value was handed out twice";
  EXPECT_EQ(*counted.rbegin(), "000001280");
}

// /text and /bmp are tried on the I/O thread first: meeting the taken lock
// they must neither hold it up nor count when they are handed on.
TEST_F(EmbeddedBusyTest, CountingMeetingATakenLockStallsNoOtherConnectionAndCountsOnce) {
  ZeroCounterFile();
  StartServer({"--threads", "1"});  // one I/O thread: a wait on it would stall everyone
  std::vector<HttpConnection> waiting = Connections(Port(), 8);
  std::vector<HttpConnection> others = Connections(Port(), 3);
  {
    HeldLock lock;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      ASSERT_TRUE(waiting[i].Send(waiting[i].Format("GET", i % 2 == 0 ? "/text?3" : "/bmp?3")));
    }
    WaitUntilServerHasRead(Port(), waiting);
    for (HttpConnection& other : others) {
      HttpResponse response;
      ASSERT_TRUE(other.Send(other.Format("GET", "/info")));
      ASSERT_EQ(other.TryRead(response, false, 5s), ReadOutcome::kResponse);
      EXPECT_EQ(response.status, 200);
    }
    EXPECT_EQ(Slots()[3], 0) << "counted while the lock was held";
    lock.Release();
  }
  std::set<std::string> texts;
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    const HttpResponse response = waiting[i].Read();
    EXPECT_EQ(response.status, 200);
    if (i % 2 == 0) texts.insert(response.body);
  }
  EXPECT_EQ(texts.size(), waiting.size() / 2) << "a value was handed out twice";
  EXPECT_EQ(Slots()[3], 8);
  // The lock free again: answered at once, counted once
  EXPECT_EQ(waiting[0].Get("/text?3").body, "000000009");
  EXPECT_EQ(waiting[1].Get("/bmp?3").status, 200);
  EXPECT_EQ(Slots()[3], 10);
}

TEST_F(EmbeddedBusyTest, StopFinishesTheRequestsInFlight) {
  ZeroCounterFile();
  StartServer();
  std::vector<HttpConnection> in_flight = Connections(Port(), 4);
  {
    HeldLock lock;
    SendToAll(in_flight, "/text?2");
    WaitUntilServerHasRead(Port(), in_flight);
    server_->Signal(SIGTERM);

    // It stops taking connections while the requests still wait
    bool refused = false;
    for (int attempt = 0; attempt < 500 && !refused; ++attempt) {
      try {
        HttpConnection probe = Connect();
        std::this_thread::sleep_for(10ms);
      } catch (const std::runtime_error&) {
        refused = true;
      }
    }
    EXPECT_TRUE(refused);
    lock.Release();
  }

  for (HttpConnection& connection : in_flight) {
    const HttpResponse response = connection.Read();
    EXPECT_EQ(response.status, 200);
    EXPECT_FALSE(response.keep_alive);
    EXPECT_TRUE(connection.WaitClosed());
  }
  const std::optional<int> status = server_->WaitExit(30s);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << server_->Stderr();
  EXPECT_EQ(Slots()[2], 4);
}

}  // namespace
}  // namespace tolvexap::testing
