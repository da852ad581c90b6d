// The Redis link against a store of the test's own that misbehaves on
// purpose (drips, stalls, claims huge replies, answers what the count
// never answers, closes under a command), and the hit path's repeat of a
// call against a real redis-server restarted under idle connections.
#include "store/redisclient.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "classlib/descriptor.h"
#include "counter/store.h"
#include "store/redisscripts.h"
#include "store/redisstore.h"
#include "store/spool.h"
#include "support/counter_form.h"
#include "support/loopback.h"
#include "support/redis_server.h"
#include "unit/counting_support.h"
#include "unit/lasting_thread.h"

namespace tolvexap {
namespace {

using testing::ErrorCapture;
using testing::LastingThread;
using testing::RedisServer;
using testing::RedisValue;
using Clock = std::chrono::steady_clock;
using Command = std::vector<std::string>;
using std::chrono::milliseconds;

constexpr const char* kZero = "000000000";
const std::string kSha(40, 'a');

// One connection of the fake store, as its server sees it.
class FakePeer {
 public:
  FakePeer(int fd, int index, const std::atomic<bool>& stop, std::function<void(const Command&)> seen)
      : fd_(fd), index_(index), stop_(stop), seen_(std::move(seen)) {}

  // The next command; nothing once the client has gone or the store stops.
  std::optional<Command> Read() {
    TRespParser parser(TReplyLimits{1 << 20, 64, 1, 1 << 20});
    for (;;) {
      if (!pending_.empty()) {
        pending_.erase(0, parser.Feed(pending_));
        if (parser.State() == TRespParser::Status::kBad) return std::nullopt;
        if (parser.State() == TRespParser::Status::kDone) {
          Command command;
          for (const TRedisValue& arg : parser.Take().elements) command.push_back(arg.text);
          seen_(command);
          return command;
        }
      }
      if (!Readable()) return std::nullopt;
      char block[4096];
      const ssize_t got = ::recv(fd_, block, sizeof block, 0);
      if (got <= 0) return std::nullopt;
      pending_.append(block, static_cast<std::size_t>(got));
    }
  }

  // False once the client has gone.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // A byte at a time, `every` apart.
  bool Drip(std::string_view bytes, milliseconds every) {
    for (const char byte : bytes) {
      std::this_thread::sleep_for(every);
      if (stop_ || !Send(std::string_view(&byte, 1))) return false;
    }
    return true;
  }

  // Holds its answer until the client goes.
  void Stall() {
    while (Readable()) {
      char block[4096];
      if (::recv(fd_, block, sizeof block, 0) <= 0) return;
    }
  }

  int Index() const { return index_; }

 private:
  // Waits, a little at a time so that the store can stop, at most ten seconds.
  bool Readable() {
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (!stop_ && Clock::now() < until) {
      pollfd watched{fd_, POLLIN, 0};
      if (::poll(&watched, 1, 20) > 0) return true;
    }
    return false;
  }

  int fd_;
  int index_;
  const std::atomic<bool>& stop_;
  std::function<void(const Command&)> seen_;
  std::string pending_;
};

// A RESP server of the test's own on a free loopback port: each connection
// in turn goes to `serve`.
class FakeStore {
 public:
  using Serve = std::function<void(FakePeer&)>;

  explicit FakeStore(Serve serve) : serve_(std::move(serve)) {
    listen_ = testing::ListenOnLoopback(8, port_);
    thread_ = std::thread([this] { Run(); });
  }
  ~FakeStore() {
    stop_ = true;
    thread_.join();
  }
  FakeStore(const FakeStore&) = delete;
  FakeStore& operator=(const FakeStore&) = delete;

  std::string Address(const std::string& more = "") const {
    return "redis://127.0.0.1:" + std::to_string(port_) + "/0?prefix=f" + (more.empty() ? "" : "&" + more);
  }
  int Connections() const { return connections_; }
  std::vector<Command> Commands() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return commands_;
  }
  std::vector<Command> Commands(const std::string& name) const {
    std::vector<Command> named;
    for (const Command& command : Commands()) {
      if (!command.empty() && command[0] == name) named.push_back(command);
    }
    return named;
  }

 private:
  void Run() {
    while (!stop_) {
      pollfd watched{listen_.Get(), POLLIN, 0};
      if (::poll(&watched, 1, 20) <= 0) continue;
      UniqueFd peer(::accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!peer) continue;
      // A client that stops reading must not hold the store's thread.
      const timeval second{1, 0};
      ::setsockopt(peer.Get(), SOL_SOCKET, SO_SNDTIMEO, &second, sizeof second);
      FakePeer fake(peer.Get(), connections_++, stop_, [this](const Command& command) {
        std::lock_guard<std::mutex> guard(mutex_);
        commands_.push_back(command);
      });
      serve_(fake);
    }
  }

  Serve serve_;
  UniqueFd listen_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<Command> commands_;
  std::thread thread_;
};

// The trim script's call: EVALSHA sha 2 producers trim horizon page.
bool IsTrim(const Command& command) { return command.at(0) == "EVALSHA" && command.size() == 7; }

// The usual answers of the hit path's other commands; `count` for the
// count script. An empty answer closes the connection unanswered.
FakeStore::Serve Answering(std::function<std::string(const Command&, const FakePeer&)> count) {
  return [count](FakePeer& peer) {
    while (const std::optional<Command> command = peer.Read()) {
      std::string answer;
      const std::string& name = command->at(0);
      if (name == "INCR") {
        answer = ":1\r\n";
      } else if (name == "SCRIPT") {
        answer = "$40\r\n" + kSha + "\r\n";
      } else if (name == "AUTH" || name == "SELECT") {
        answer = "+OK\r\n";
      } else if (IsTrim(*command)) {
        answer = ":0\r\n";
      } else {
        answer = count(*command, peer);
      }
      if (answer.empty() || !peer.Send(answer)) return;
    }
  };
}

// The count script's calls the store saw.
std::vector<Command> Counts(const FakeStore& fake) {
  std::vector<Command> counts;
  for (const Command& command : fake.Commands("EVALSHA")) {
    if (!IsTrim(command)) counts.push_back(command);
  }
  return counts;
}

// The peak resident size of this process so far, in KiB.
long PeakRssKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

struct Hostile {
  const char* name;
  TReplyLimits limits;
  std::function<void(FakePeer&)> answer;  // after it has read the command
  std::string why;
};

// Each misbehaving store: the command fails within twice its deadline,
// its connection broken, with a protocol error where the bytes are wrong,
// and without taking memory for what a header claims.
TEST(RedisLinkBounds, AHostileStoreCostsNoMoreThanTheDeadlineAndTheBounds) {
  const TReplyLimits admin{std::size_t{4} << 20, 8192, 2, std::size_t{64} << 10};
  const std::string chunk(64 << 10, 'x');
  const auto flood = [&chunk](FakePeer& peer, const std::string& head) {
    if (!peer.Send(head)) return;
    for (int i = 0; i < 1024 && peer.Send(chunk); ++i) {
    }
  };
  const Hostile cases[] = {
      {"a byte every 100 ms", kHitReplyLimits,
       [](FakePeer& peer) { peer.Drip("$9\r\n000000001\r\n", milliseconds(100)); }, "no answer within 300 ms"},
      {"silence", kHitReplyLimits, [](FakePeer& peer) { peer.Stall(); }, "no answer within 300 ms"},
      {"*2147483647 on the hit path", kHitReplyLimits,
       [&](FakePeer& peer) { flood(peer, "*2147483647\r\n"); }, "protocol error: arrays nested deeper than 0"},
      {"*2147483647 to the tool", admin, [&](FakePeer& peer) { flood(peer, "*2147483647\r\n"); },
       "protocol error: more than 8192 elements"},
      {"$1073741824", admin, [&](FakePeer& peer) { flood(peer, "$1073741824\r\n"); },
       "protocol error: a string of 1073741824 bytes"},
      {"deep nesting", admin,
       [](FakePeer& peer) {
         std::string deep;
         for (int i = 0; i < 100000; ++i) deep += "*1\r\n";
         peer.Send(deep);
       },
       "protocol error: arrays nested deeper than 2"},
      {"garbage", kHitReplyLimits, [](FakePeer& peer) { peer.Send("HTTP/1.1 400 Bad Request\r\n\r\n"); },
       "protocol error: a reply of no known type (0x48)"},
      {"closed within the reply", kHitReplyLimits, [](FakePeer& peer) { peer.Send("$9\r\n0000"); },
       "the server closed the connection"},
  };
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStore store([&c](FakePeer& peer) {
      if (peer.Read()) c.answer(peer);
    });
    TRedisLink link(ParseStoreAddress(store.Address("timeout=300")), c.limits);
    const long rss_before = PeakRssKiB();
    const auto start = Clock::now();
    try {
      link.Command({"PING"});
      ADD_FAILURE() << "answered";
    } catch (const ERedisFailure& failure) {
      EXPECT_NE(std::string(failure.what()).find(c.why), std::string::npos) << failure.what();
      EXPECT_TRUE(failure.Broken());
      EXPECT_FALSE(failure.Retryable());
    }
    EXPECT_LT(Clock::now() - start, milliseconds(2 * 300));
    EXPECT_FALSE(link.Connected());
    EXPECT_LT(PeakRssKiB() - rss_before, 64 * 1024) << "KiB more at the peak";
  }
}

// A store whose accept queue is full: the connect part ends at
// connect_timeout, well inside the command's time-out.
TEST(RedisLinkBounds, AConnectThatHangsEndsAtTheConnectTimeOut) {
  std::uint16_t port = 0;
  const UniqueFd listener = testing::ListenOnLoopback(0, port);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const std::string url = "redis://127.0.0.1:" + std::to_string(port) + "/0?connect_timeout=100&timeout=2000";
  // Connections nobody accepts fill the queue; the next one's SYN is dropped.
  std::vector<UniqueFd> fillers;
  for (int i = 0; i < 4; ++i) {
    fillers.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ::connect(fillers.back().Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  std::this_thread::sleep_for(milliseconds(50));
  TRedisLink link(ParseStoreAddress(url));
  const auto start = Clock::now();
  try {
    link.Command({"PING"});
    ADD_FAILURE() << "answered";
  } catch (const ERedisFailure& failure) {
    EXPECT_STREQ(failure.what(), "could not connect within 100 ms");
    EXPECT_FALSE(failure.Retryable());
  }
  EXPECT_LT(Clock::now() - start, milliseconds(2 * 100 + 100));
}

// A resolver that never answers: the lookup of the store's name ends at
// connect_timeout too. In a child with a network and mount namespace of its
// own, so that its silent name server and its resolv.conf are its alone.
TEST(RedisLinkBounds, ANameTheResolverNeverAnswersEndsAtTheConnectTimeOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces of its own";
  constexpr int kNoNamespace = 77;
  const std::string conf = (std::filesystem::temp_directory_path() /
                            ("tolvexap-resolv-" + std::to_string(::getpid()))).string();
  testing::ForkedChild child([&](const testing::ChildChannel&) {
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return kNoNamespace;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kNoNamespace;
    // The namespace's loopback, up.
    const UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq lo{};
    std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(control.Get(), SIOCGIFFLAGS, &lo) != 0) return 10;
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
    if (::ioctl(control.Get(), SIOCSIFFLAGS, &lo) != 0) return 11;
    // A name server that takes every question and answers none.
    const UniqueFd silent(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(silent.Get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return 12;
    {
      std::FILE* file = std::fopen(conf.c_str(), "w");
      if (file == nullptr) return 13;
      std::fputs("nameserver 127.0.0.1\noptions timeout:5 attempts:2\n", file);
      std::fclose(file);
    }
    if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) return kNoNamespace;
    TRedisLink link(ParseStoreAddress("redis://store.tolvexap.invalid:6379/0?connect_timeout=150&timeout=2000"));
    const auto start = Clock::now();
    try {
      link.Command({"PING"});
      return 14;
    } catch (const ERedisFailure& failure) {
      if (std::string(failure.what()) != "could not look up store.tolvexap.invalid within 150 ms") return 15;
    }
    if (Clock::now() - start > milliseconds(2 * 150 + 150)) return 16;
    // A name of /etc/hosts asks no name server.
    TRedisLink local(ParseStoreAddress("redis://localhost:1/0?connect_timeout=150&timeout=2000"));
    try {
      local.Command({"PING"});
      return 17;
    } catch (const ERedisFailure& failure) {
      if (std::string(failure.what()).find("could not connect") != 0) return 18;
    }
    return 0;
  });
  const int code = child.Wait();
  std::filesystem::remove(conf);
  if (code == kNoNamespace) GTEST_SKIP() << "no namespaces here";
  EXPECT_EQ(code, 0);
}

// A connection that holds bytes nobody asked for is out of step: it is
// let go of before the next command, which goes on a fresh one.
TEST(RedisLinkBounds, BytesNobodyAskedForAreNeverTakenForAReply) {
  FakeStore store([](FakePeer& peer) {
    while (const std::optional<Command> command = peer.Read()) {
      if (!peer.Send(peer.Index() == 0 ? "+FIRST\r\n" : "+SECOND\r\n")) return;
      if (peer.Index() == 0 && !peer.Send("+UNASKED\r\n")) return;
    }
  });
  TRedisLink link(ParseStoreAddress(store.Address()));
  // The unasked bytes came with the reply, or after it.
  try {
    EXPECT_EQ(Text(*link.Command({"PING"})), "FIRST");
  } catch (const ERedisFailure& failure) {
    EXPECT_NE(std::string(failure.what()).find("protocol error: bytes past the reply"), std::string::npos)
        << failure.what();
  }
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(Text(*link.Command({"PING"})), "SECOND");
  EXPECT_EQ(store.Connections(), 2);
}

struct HitCase {
  const char* answer;
  const char* why;
};

// The count script answers nine digits or the duplicate marker 0; any
// other answer fails the hit, and its bytes reach no client.
TEST(RedisLinkHits, OnlyNineDigitsOrTheDuplicateMarkerAreTaken) {
  const HitCase cases[] = {
      {"$9\r\n<b>xss</b\r\n", "unexpected answer to the count"},
      {"$9\r\n00000001x\r\n", "unexpected answer to the count"},
      {"$10\r\n0000000001\r\n", "unexpected answer to the count"},
      {"+000000001\r\n", "unexpected answer to the count"},
      {":5\r\n", "unexpected answer to the count"},
      {"*1\r\n$9\r\n000000001\r\n", "protocol error: arrays nested deeper than 0"},
      {"$-1\r\n", "unexpected answer to the count"},
      {":0\r\n", "producer 1 sequence 1 was applied before"},
  };
  for (const HitCase& c : cases) {
    SCOPED_TRACE(c.answer);
    FakeStore fake(Answering([&c](const Command&, const FakePeer&) { return std::string(c.answer); }));
    ErrorCapture errors;
    TRedisStore store(ParseStoreAddress(fake.Address()));
    const std::string answer = store.Count(true, 1);
    const std::vector<std::string> lines = errors.Taken();
    EXPECT_EQ(answer, kZero);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.why), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("xss"), std::string::npos) << lines[0];
  }
}

// The count script's arguments: producer, sequence and repeat flag.
struct CountCall {
  std::string producer;
  std::string sequence;
  std::string repeat;
};
CountCall CallOf(const Command& evalsha) {
  // EVALSHA sha 2 counters producers | producer sequence now increment field repeat
  return {evalsha.at(5), evalsha.at(6), evalsha.at(10)};
}

// A hit whose connection, kept from before, closes under its count before
// any answer: sent once more on a fresh connection as the same call,
// marked a repeat, and answered.
TEST(RedisLinkHits, ACallBrokenBeforeItsAnswerIsRepeatedOnceOnAFreshConnection) {
  FakeStore fake(Answering([](const Command&, const FakePeer& peer) {
    return peer.Index() == 0 ? std::string() : std::string("$9\r\n000000007\r\n");
  }));
  ErrorCapture errors;
  TRedisStore store(ParseStoreAddress(fake.Address()));
  EXPECT_EQ(store.Count(true, 1), "000000007");
  EXPECT_TRUE(errors.Taken().empty());
  const std::vector<Command> counts = Counts(fake);
  ASSERT_EQ(counts.size(), 2u);
  const CountCall first = CallOf(counts[0]);
  const CountCall again = CallOf(counts[1]);
  EXPECT_EQ(again.producer, first.producer);
  EXPECT_EQ(again.sequence, first.sequence);
  EXPECT_EQ(first.repeat, "0");
  EXPECT_EQ(again.repeat, "1");
  EXPECT_EQ(fake.Connections(), 2);
  // The fresh connection goes on as the same producer.
  EXPECT_EQ(store.Count(true, 1), "000000007");
  EXPECT_EQ(CallOf(Counts(fake).back()).sequence, "2");
  EXPECT_EQ(fake.Commands("INCR").size(), 1u);
}

// Only once: a store that closes every connection under the command fails
// the hit after the second try, within the deadline.
TEST(RedisLinkHits, ACallIsRepeatedOnlyOnce) {
  FakeStore fake([](FakePeer& peer) { peer.Read(); });
  ErrorCapture errors;
  TRedisStore store(ParseStoreAddress(fake.Address("timeout=300")));
  const auto start = Clock::now();
  EXPECT_EQ(store.Count(true, 1), kZero);
  EXPECT_LT(Clock::now() - start, milliseconds(2 * 300));
  ASSERT_EQ(errors.Taken().size(), 1u);
  EXPECT_NE(errors.Taken()[0].find("the server closed the connection"), std::string::npos) << errors.Taken()[0];
  EXPECT_EQ(fake.Commands("INCR").size(), 2u);
  // Two for the hit; the store's prober may have opened one more by now.
  EXPECT_GE(fake.Connections(), 2);
}

// A connection the server closed while it was idle (a restart, the
// server's own idle time-out) is found closed before the hit goes out.
TEST(RedisLinkHits, AConnectionClosedWhileIdleIsMadeAnewBeforeTheHit) {
  FakeStore fake([](FakePeer& peer) {
    while (const std::optional<Command> command = peer.Read()) {
      const std::string& name = command->at(0);
      const std::string answer = name == "INCR"        ? ":1\r\n"
                                 : name == "SCRIPT"    ? "$40\r\n" + kSha + "\r\n"
                                 : IsTrim(*command)    ? ":0\r\n"
                                                       : "$9\r\n00000000" + std::to_string(peer.Index() + 1) + "\r\n";
      if (!peer.Send(answer)) return;
      if (IsTrim(*command)) return;  // the first hit's last command: closed once answered
    }
  });
  ErrorCapture errors;
  TRedisStore store(ParseStoreAddress(fake.Address()));
  EXPECT_EQ(store.Count(true, 1), "000000001");
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(store.Count(true, 1), "000000002");
  EXPECT_TRUE(errors.Taken().empty());
  const std::vector<Command> counts = Counts(fake);
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(CallOf(counts[1]).repeat, "0") << "nothing was sent on the closed one";
  EXPECT_EQ(CallOf(counts[1]).producer, CallOf(counts[0]).producer);
}

class RedisRepeatTest : public ::testing::Test {
 protected:
  std::string Key(const char* name) const { return "{r}:" + std::string(name); }
  RedisValue Eval(const std::string& producer, const std::string& sequence, bool repeat) const {
    return server_.Command({"EVAL", kCountScript, "3", Key("counters"), Key("producers"), Key("log:202612"), producer,
                            sequence, "1766000000", "1", "4", repeat ? "1" : "0", "head/", "/tail"});
  }
  // The reply as the server sent it.
  static std::string Resp(const RedisValue& value) {
    switch (value.kind) {
      case RedisValue::Kind::kString: return "$" + std::to_string(value.text.size()) + "\r\n" + value.text + "\r\n";
      case RedisValue::Kind::kStatus: return "+" + value.text + "\r\n";
      case RedisValue::Kind::kError: return "-" + value.text + "\r\n";
      case RedisValue::Kind::kInteger: return ":" + std::to_string(value.integer) + "\r\n";
      case RedisValue::Kind::kNil: return "$-1\r\n";
      case RedisValue::Kind::kArray: {
        std::string bytes = "*" + std::to_string(value.elements.size()) + "\r\n";
        for (const RedisValue& element : value.elements) bytes += Resp(element);
        return bytes;
      }
    }
    return {};
  }
  static std::string Shown(const RedisValue& value) {
    return value.kind == RedisValue::Kind::kInteger ? ":" + std::to_string(value.integer) : value.text;
  }

  RedisServer server_;
  ErrorCapture errors_;
};

// Two idle hosts, each with threads holding a connection, and the server
// killed and started again: every hit after it answers its real count.
TEST_F(RedisRepeatTest, AfterARestartEveryHitOnIdleHostsAnswersItsCount) {
  const std::unique_ptr<TRedisStore> hosts[2] = {
      std::make_unique<TRedisStore>(ParseStoreAddress(server_.Address("r"))),
      std::make_unique<TRedisStore>(ParseStoreAddress(server_.Address("r")))};
  LastingThread threads[2][3];
  const auto hit = [&](int host, int thread) {
    return threads[host][thread].Run([&] { return hosts[host]->Count(true, 4); });
  };
  int expected = 0;
  for (int host = 0; host < 2; ++host) {
    for (int thread = 0; thread < 3; ++thread) {
      EXPECT_EQ(hit(host, thread), testing::NineDigits(expected));
      ++expected;
    }
  }
  server_.Kill();
  server_.Start();
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(hit(i % 2, (i / 2) % 3), testing::NineDigits(expected)) << "hit " << i;
    ++expected;
  }
  EXPECT_TRUE(errors_.Taken().empty()) << errors_.Taken().front();
}

// A relay in front of the real server that passes the first count to it
// and drops the connection instead of its answer: the call ran, and its
// repeat on a fresh connection answers the count it got, counted once.
TEST_F(RedisRepeatTest, ACallThatRanButLostItsAnswerAnswersItsCountOnce) {
  std::atomic<bool> dropped{false};
  FakeStore relay([&](FakePeer& peer) {
    while (const std::optional<Command> command = peer.Read()) {
      const RedisValue answer = server_.Command(*command);
      if (command->at(0) == "EVALSHA" && !IsTrim(*command) && !dropped.exchange(true)) return;
      if (!peer.Send(Resp(answer))) return;
    }
  });
  TRedisStore store(ParseStoreAddress(relay.Address()));
  EXPECT_EQ(store.Count(true, 4), kZero);
  EXPECT_EQ(store.Count(true, 4), "000000001");
  EXPECT_TRUE(dropped);
  EXPECT_EQ(relay.Connections(), 2);
  EXPECT_EQ(store.Count(true, 4), "000000002");
  EXPECT_EQ(server_.Command({"HGET", "{f}:counters", "4"}).text, "000000002");
  EXPECT_TRUE(errors_.Taken().empty()) << errors_.Taken().front();
}

// The script itself: a repeat of the producer's last call answers what
// that call answered and changes nothing; an older call, a call not
// marked a repeat, and an entry of the old form without an answer get
// the duplicate marker.
TEST_F(RedisRepeatTest, ARepeatOfTheLastCallAnswersAsItDid) {
  const struct {
    const char* producer;
    const char* sequence;
    bool repeat;
    const char* answer;
  } calls[] = {
      {"7", "1", false, kZero},      {"7", "2", false, "000000001"}, {"7", "2", true, "000000001"},
      {"7", "2", false, ":0"},       {"7", "1", true, ":0"},         {"8", "5", true, "000000002"},
      {"8", "5", true, "000000002"}, {"7", "3", true, "000000003"},  {"7", "3", true, "000000003"},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(std::string(call.producer) + " " + call.sequence + (call.repeat ? " repeat" : ""));
    EXPECT_EQ(Shown(Eval(call.producer, call.sequence, call.repeat)), call.answer);
  }
  EXPECT_EQ(server_.Command({"HGET", Key("counters"), "4"}).text, "000000003");
  EXPECT_EQ(server_.Command({"XLEN", Key("log:202612")}).integer, 4);
  EXPECT_EQ(server_.Command({"HGET", Key("producers"), "7"}).text, "3:1766000000:000000003");
  // An entry a store in use holds from before: applied, its answer unknown.
  ASSERT_EQ(server_.Command({"HSET", Key("producers"), "9", "4:1766000000"}).integer, 1);
  EXPECT_EQ(Shown(Eval("9", "4", true)), ":0");
  EXPECT_EQ(Shown(Eval("9", "5", false)), "000000004");
  EXPECT_EQ(server_.Command({"HGET", Key("producers"), "9"}).text, "5:1766000000:000000004");
}

// A spooled hit the store had applied is not counted by its replay, and
// the replay says so, whatever form its producer's entry has.
TEST_F(RedisRepeatTest, AReplayOfAnAppliedEntryIsNotCountedAgain) {
  TRedisStore store(ParseStoreAddress(server_.Address("r")));
  ASSERT_EQ(store.Count(true, 4), kZero);
  TSpoolEntry entry;
  entry.producer = "spool-1";
  entry.sequence = 3;
  entry.number = 4;
  entry.when = 1766000000;
  EXPECT_TRUE(store.ReplayEntry(entry));
  EXPECT_FALSE(store.ReplayEntry(entry));
  ASSERT_EQ(server_.Command({"HSET", Key("producers"), "spool-2", "8:1766000000"}).integer, 1);
  entry.producer = "spool-2";
  entry.sequence = 8;
  EXPECT_FALSE(store.ReplayEntry(entry));
  EXPECT_EQ(server_.Command({"HGET", Key("counters"), "4"}).text, "000000001");
}

// The trim reads both forms of a producer's entry.
TEST_F(RedisRepeatTest, TrimmingReadsEitherFormOfAnEntry) {
  ASSERT_EQ(server_.Command({"HSET", Key("producers"), "old", "5:999", "old-new", "5:999:000000001", "kept", "7:1000",
                             "kept-new", "7:1000:000000002", "junk", "x:1:2"})
                .integer,
            5);
  const RedisValue removed =
      server_.Command({"EVAL", kTrimScript, "2", Key("producers"), Key("producers-trim"), "1000", "100"});
  ASSERT_EQ(removed.kind, RedisValue::Kind::kInteger) << removed.text;
  EXPECT_EQ(removed.integer, 2);
  EXPECT_EQ(server_.Command({"HLEN", Key("producers")}).integer, 3);
  EXPECT_EQ(server_.Command({"HEXISTS", Key("producers"), "old-new"}).integer, 0);
  EXPECT_EQ(server_.Command({"HEXISTS", Key("producers"), "kept-new"}).integer, 1);
}

}  // namespace
}  // namespace tolvexap
