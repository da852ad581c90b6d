// tolvexap-server over real HTTP: counting and dispatch, HTTP/1.1 framing,
// limits and hostile clients, connection limit, data directory, stopping.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "counter/counterfile.h"
#include "counter/webmain.h"
#include "embedded_fixture.h"

namespace tolvexap::testing {
namespace {

using namespace std::chrono_literals;

std::string InfoPage() {
  const std::span<const char> bytes = InfoPageBytes();
  return std::string(bytes.begin(), bytes.end());
}

class EmbeddedHttpTest : public EmbeddedServerTest {};

TEST_F(EmbeddedHttpTest, TextCountsFromAFreshFile) {
  StartServer();
  HttpConnection connection = Connect();

  // The request that creates the file reads 0 and does not count
  const HttpResponse first = connection.Get("/text");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "000000000");
  // Only what the framework sends: no date, no server name
  EXPECT_EQ(first.headers, (HttpHeaders{{"Content-Type", "text/html"}, {"Content-Length", "9"}}));

  EXPECT_EQ(connection.Get("/text").body, "000000001");
  EXPECT_EQ(CounterFile().size(), kCounterFileSize);
}

TEST_F(EmbeddedHttpTest, QueryChoosesTheCounterForGetAndPost) {
  struct Case {
    const char* target;
    std::size_t slot;
  };
  const Case cases[] = {
      {"/text?5", 5},   {"/text?5&x=1", 5}, {"/text?id=5", 0},   {"/text", 0},
      {"/text?256", 0}, {"/text?-1", 0},    {"/text?12abc", 12}, {"/text?007", 7},
  };
  ZeroCounterFile();
  StartServer();
  HttpConnection connection = Connect();
  for (const char* method : {"GET", "POST"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(method) + " " + c.target);
      std::vector<long> expected = Slots();
      ++expected[c.slot];
      const HttpResponse response = connection.Request(method, c.target, {}, method == std::string("POST") ? "5" : "");
      EXPECT_EQ(response.status, 200);
      EXPECT_EQ(response.body, CounterText(static_cast<std::int32_t>(expected[c.slot])));
      EXPECT_EQ(Slots(), expected);
    }
  }
}

TEST_F(EmbeddedHttpTest, InfoAndUnmatchedPathsGetTheInfoPageAndCountNothing) {
  StartServer();
  HttpConnection connection = Connect();
  for (const char* target : {"/info", "/info?5", "/", "/index.html", "/text/5", "/xyz?3"}) {
    SCOPED_TRACE(target);
    const HttpResponse response = connection.Get(target);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.Header("Content-Type"), kInfoContentType);
    EXPECT_EQ(response.Header("Content-Length"), std::to_string(InfoPageBytes().size()));
    EXPECT_EQ(response.body, InfoPage());
  }
  EXPECT_FALSE(std::filesystem::exists(data_.File("cntfile")));
}

TEST_F(EmbeddedHttpTest, HeadSendsTheHeadersOfGetWithoutTheBody) {
  ZeroCounterFile();
  StartServer();
  HttpConnection connection = Connect();
  const HttpResponse get = connection.Get("/info");
  const HttpResponse head = connection.Request("HEAD", "/info");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers, get.headers);
  EXPECT_TRUE(head.body.empty());

  // HEAD runs the action in full; had a body followed the headers, the next
  // answer on this connection would be garbage
  EXPECT_EQ(connection.Request("HEAD", "/text").Header("Content-Length"), "9");
  EXPECT_EQ(connection.Get("/text").body, "000000002");
}

TEST_F(EmbeddedHttpTest, KeepAliveAndPipelinedRequestsAreAnsweredInOrder) {
  ZeroCounterFile();
  StartServer();
  HttpConnection connection = Connect();
  for (int i = 1; i <= 5; ++i) {
    const HttpResponse response = connection.Get("/text?2");
    EXPECT_EQ(response.body, CounterText(i));
    EXPECT_TRUE(response.keep_alive);
  }

  // Three requests in one write
  ASSERT_TRUE(connection.Send(connection.Format("GET", "/text?3") + connection.Format("GET", "/info") +
                              connection.Format("POST", "/text?3", {}, "body")));
  EXPECT_EQ(connection.Read().body, "000000001");
  EXPECT_EQ(connection.Read().body, InfoPage());
  EXPECT_EQ(connection.Read().body, "000000002");

  // Connection: close is honoured
  const HttpResponse last = connection.Get("/text?3", {{"Connection", "close"}});
  EXPECT_EQ(last.body, "000000003");
  EXPECT_FALSE(last.keep_alive);
  EXPECT_TRUE(connection.WaitClosed());

  // HTTP/1.0 without keep-alive: one answer, then closed
  HttpConnection old = Connect();
  ASSERT_TRUE(old.Send("GET /text?3 HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(old.Read().body, "000000004");
  EXPECT_TRUE(old.WaitClosed());
}

TEST_F(EmbeddedHttpTest, ConcurrentHitsAddUpExactly) {
  constexpr int kClients = 8;
  constexpr int kEach = 25;
  ZeroCounterFile();
  StartServer();
  std::vector<std::vector<std::string>> bodies(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([this, &bodies, i] {
      try {
        HttpConnection connection = Connect();
        for (int j = 0; j < kEach; ++j) bodies[static_cast<std::size_t>(i)].push_back(connection.Get("/text?9").body);
      } catch (const std::exception& error) {
        ADD_FAILURE() << "client " << i << ": " << error.what();
      }
    });
  }
  for (std::thread& client : clients) client.join();

  // Every hit counted once, and each saw a value of its own
  EXPECT_EQ(Slots()[9], kClients * kEach);
  std::set<std::string> seen;
  for (const auto& list : bodies) seen.insert(list.begin(), list.end());
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kClients * kEach));
  EXPECT_EQ(*seen.begin(), CounterText(1));
  EXPECT_EQ(*seen.rbegin(), CounterText(kClients * kEach));
}

TEST_F(EmbeddedHttpTest, LocationPrefixSelectsThePathInfo) {
  ZeroCounterFile();
  StartServer({"--location", "/counter/"});
  HttpConnection connection = Connect();
  EXPECT_EQ(connection.Get("/counter/text?1").body, "000000001");
  EXPECT_EQ(connection.Get("/counter").body, InfoPage());
  EXPECT_EQ(connection.Get("/counter/").body, InfoPage());
  for (const char* outside : {"/text?1", "/counterx/text?1", "/count", "/"}) {
    SCOPED_TRACE(outside);
    const HttpResponse response = connection.Get(outside);
    EXPECT_EQ(response.status, 404);
    EXPECT_TRUE(response.keep_alive);
  }
  EXPECT_EQ(Slots()[1], 1);
}

TEST_F(EmbeddedHttpTest, MissingDataDirectoryIsReportedAndCountsAnswerZero) {
  const std::string missing = (data_.Path() / "missing").string();
  StartServer({"--data-dir", missing});
  // Said at start-up, before the first request
  EXPECT_NE(server_->Stderr().find(missing), std::string::npos) << server_->Stderr();

  const HttpResponse response = Get("/text?1");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "000000000");
  // The lost count reaches the error log (the lock file, in the directory,
  // fails first); the directory is never created
  EXPECT_TRUE(server_->WaitForStderr(missing + "/TExclusiveLockMutex")) << server_->Stderr();
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(EmbeddedHttpTest, DataDirOptionWinsOverTheEnvironment) {
  TempDataDir from_environment;
  ServerProcessOptions options;
  options.set_env = {{"TOLVEXAP_DATA_DIR", from_environment.Path().string()}};

  StartServer({}, options);
  EXPECT_EQ(Get("/text").status, 200);
  EXPECT_TRUE(std::filesystem::exists(data_.File("cntfile")));
  EXPECT_FALSE(std::filesystem::exists(from_environment.File("cntfile")));

  server_ = std::make_unique<ServerProcess>(TOLVEXAP_SERVER_BINARY,
                                            std::vector<std::string>{"--listen", "127.0.0.1:0"}, options);
  EXPECT_EQ(Get("/text").status, 200);
  EXPECT_TRUE(std::filesystem::exists(from_environment.File("cntfile")));
}

TEST_F(EmbeddedHttpTest, BadRequestsAreRefusedAndClosedWithoutHarm) {
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  };
  std::string chunked = "POST /text?1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 20; ++i) chunked += "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
  const Case cases[] = {
      {"garbage request line", "GARBAGE\r\n\r\n", 400},
      {"unknown version", "GET /text?1 HTTP/x.y\r\n\r\n", 400},
      {"header line without colon", "GET /text?1 HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", 400},
      {"CR inside a value", "GET /text?1 HTTP/1.1\r\nUser-Agent: a\rIP = 6.6.6.6\r\n\r\n", 400},
      {"LF alone inside the header", "GET /text?1 HTTP/1.1\r\nUser-Agent: a\nIP = 6.6.6.6\r\n\r\n", 400},
      {"NUL inside a value", std::string("GET /text?1 HTTP/1.1\r\nUser-Agent: a") + '\0' + "b\r\n\r\n", 400},
      {"broken escape in the path", "GET /te%zzxt?1 HTTP/1.1\r\n\r\n", 400},
      {"Content-Length not a number", "POST /text?1 HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400},
      {"a coding other than chunked last", "POST /text?1 HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nbody", 400},
      {"header block over 8 KiB", "GET /text?1 HTTP/1.1\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n", 431},
      {"body over 1 MiB", "POST /text?1 HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n" + std::string(65536, 'b'), 413},
      {"chunked body over 1 MiB", chunked, 413},
  };
  ZeroCounterFile();
  StartServer();
  const std::vector<std::uint8_t> before = CounterFile();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection connection = Connect();
    connection.Send(c.bytes);  // may fail half-way: the server stops reading
    HttpResponse response;
    const ReadOutcome outcome = connection.TryRead(response);
    ASSERT_EQ(outcome, ReadOutcome::kResponse) << HttpConnection::OutcomeName(outcome);
    EXPECT_EQ(response.status, c.status);
    EXPECT_FALSE(response.keep_alive);
    EXPECT_TRUE(connection.WaitClosed());
  }
  // Nothing counted, and the server serves on
  EXPECT_EQ(CounterFile(), before);
  EXPECT_EQ(Get("/text?1").body, "000000001");
  EXPECT_EQ(CounterFile().size(), kCounterFileSize);
}

TEST_F(EmbeddedHttpTest, StalledSlowAndIdleClientsAreClosedWhileOthersAreServed) {
  ZeroCounterFile();
  StartServer({"--request-timeout", "1", "--idle-timeout", "2"});
  HttpConnection stalled = Connect();
  ASSERT_TRUE(stalled.Send("GET /text?1 HTTP/1.1\r\nHost: x\r\n"));  // never ends
  HttpConnection idle = Connect();
  EXPECT_EQ(idle.Get("/info").status, 200);

  // Others are served meanwhile
  EXPECT_EQ(Get("/text?1").body, "000000001");
  EXPECT_TRUE(stalled.WaitClosed(10s));
  EXPECT_TRUE(idle.WaitClosed(10s));

  // A client that trickles its request is held to the same limit
  HttpConnection slow = Connect();
  const std::string request = slow.Format("GET", "/text?1", {{"User-Agent", std::string(100, 's')}});
  bool closed = false;
  for (std::size_t i = 0; i < request.size() && !closed; ++i) {
    closed = !slow.Send(request.substr(i, 1)) || slow.WaitClosed(300ms);
  }
  EXPECT_TRUE(closed || slow.WaitClosed(10s));

  EXPECT_EQ(Slots()[1], 1);
  EXPECT_EQ(CounterFile().size(), kCounterFileSize);
}

TEST_F(EmbeddedHttpTest, ConnectionsPastTheLimitGet503AndAreClosed) {
  StartServer({"--max-connections", "2"});
  HttpConnection second = Connect();
  std::optional<HttpConnection> first(Connect());
  EXPECT_EQ(first->Get("/info").status, 200);
  EXPECT_EQ(second.Get("/info").status, 200);

  HttpConnection third = Connect();
  HttpResponse refused;
  ASSERT_EQ(third.TryRead(refused), ReadOutcome::kResponse);
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.body.find("Too many connections"), std::string::npos) << refused.body;
  EXPECT_TRUE(third.WaitClosed());
  EXPECT_EQ(second.Get("/info").status, 200);

  // Once a connection ends, a new one is served
  first.reset();
  int status = 0;
  for (int attempt = 0; attempt < 100 && status != 200; ++attempt) {
    HttpConnection next = Connect();
    status = next.Request("GET", "/info").status;
    if (status != 200) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 200);
}

TEST_F(EmbeddedHttpTest, StopsCleanlyOnSignalsWithIdleConnectionsOpen) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    StartServer();
    HttpConnection idle = Connect();
    EXPECT_EQ(idle.Get("/info").status, 200);
    const std::optional<int> status = server_->Stop(signal);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << server_->Stderr();
    EXPECT_TRUE(idle.WaitClosed(5s));
  }
}

TEST_F(EmbeddedHttpTest, AnAddressInUseIsReportedAndTheServerExits) {
  StartServer();
  const std::string taken = "127.0.0.1:" + std::to_string(Port());
  try {
    ServerProcess second(TOLVEXAP_SERVER_BINARY, {"--listen", taken, "--data-dir", data_.Path().string()});
    ADD_FAILURE() << "a second server listens on " << second.Url();
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find(taken), std::string::npos) << error.what();
  }
  EXPECT_EQ(Get("/info").status, 200);
}

}  // namespace
}  // namespace tolvexap::testing
