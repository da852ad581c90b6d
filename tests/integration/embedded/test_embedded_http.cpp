// tolvexap-server over real HTTP: counting and dispatch, HTTP/1.1 framing,
// limits and hostile clients, connection limit, data directory, stopping.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "counter/counterfile.h"
#include "counter/webmain.h"
#include "support/server_fixture.h"

namespace tolvexap::testing {
namespace {

using namespace std::chrono_literals;

// Drives a real server process through client connections and checks both sides of each exchange:
// the answer on the wire and the counter file, or the error output, left behind. A test usually
// zeroes the counter file, starts the server with the options under study, sends requests and then
// compares the slots. Zeroing matters, because the request that creates a missing file answers 0
// and is not counted, which would shift the expected values by one. Tests on bad input also keep a
// well-behaved client going, to show that the harm stays on one connection.
std::string InfoPage() {
  const std::span<const char> bytes = InfoPageBytes();
  return std::string(bytes.begin(), bytes.end());
}

class EmbeddedHttpTest : public ServerTest {};

TEST_F(EmbeddedHttpTest, TextCountsFromAFreshFile) {
  // ZeroCounterFile is not called first, so the first hit below meets a missing counter file.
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
  // Only a number at the very start of the query selects a slot: 12abc gives 12 and 007 gives 7,
  // while id=5 has no leading number and falls to slot 0. Numbers out of range, such as 256 and
  // -1, fall to slot 0 as well.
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
      // Read again before each request, since the rows share slots: slot 0 is hit four times in
      // each round, so it reads 1 to 4 under GET and 5 to 8 under POST. Comparing all slots
      // afterwards also catches a hit that landed in the wrong one.
      std::vector<long> expected = Slots();
      ++expected[c.slot];
      // The POST body is 5, yet /text must still count slot 0: the body has no say in the choice.
      // The std::string makes this a comparison of text; two char pointers would be compared by
      // address.
      const HttpResponse response = connection.Request(method, c.target, {}, method == std::string("POST") ? "5" : "");
      EXPECT_EQ(response.status, 200);
      EXPECT_EQ(response.body, NineDigits(static_cast<long>(expected[c.slot])));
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
  // The counter file was never created beforehand, so its absence shows that none of these
  // requests went near the counting.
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
  // The HEAD took counter 0 from 0 to 1, so this GET reads 2; a HEAD that skipped the action would
  // leave it at 1.
  EXPECT_EQ(connection.Get("/text").body, "000000002");
}

TEST_F(EmbeddedHttpTest, KeepAliveAndPipelinedRequestsAreAnsweredInOrder) {
  ZeroCounterFile();
  StartServer();
  HttpConnection connection = Connect();
  for (int i = 1; i <= 5; ++i) {
    const HttpResponse response = connection.Get("/text?2");
    EXPECT_EQ(response.body, NineDigits(i));
    EXPECT_TRUE(response.keep_alive);
  }

  // Three requests in one write
  ASSERT_TRUE(connection.Send(connection.Format("GET", "/text?3") + connection.Format("GET", "/info") +
                              connection.Format("POST", "/text?3", {}, "body")));
  // The info page between two hits on one counter makes a swap visible: the answers must read 1,
  // info page, 2.
  EXPECT_EQ(connection.Read().body, "000000001");
  EXPECT_EQ(connection.Read().body, InfoPage());
  // The POST carried 4 bytes of body. Had the server left them unread, they would run into the
  // start of the next request on this connection and spoil it.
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
  // Sized before the threads start and never resized after, so each thread can append to its own
  // inner list without a lock. The lists are read only after every thread is joined.
  std::vector<std::vector<std::string>> bodies(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([this, &bodies, i] {
      // An exception that leaves a thread's function ends the whole test program, so it is turned
      // into a test failure here.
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
  // 200 different values with 1 as the lowest and 200 as the highest can only be 1 to 200 without
  // a gap. The values are padded to nine digits, so the set's text order is also their numeric
  // order. The assertion stops the test before the lines below could read from an empty set.
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kClients * kEach));
  EXPECT_EQ(*seen.begin(), "000000001");
  EXPECT_EQ(*seen.rbegin(), "000000200");
}

TEST_F(EmbeddedHttpTest, LocationPrefixSelectsThePathInfo) {
  ZeroCounterFile();
  StartServer({"--location", "/counter/"});
  HttpConnection connection = Connect();
  EXPECT_EQ(connection.Get("/counter/text?1").body, "000000001");
  EXPECT_EQ(connection.Get("/counter").body, InfoPage());
  EXPECT_EQ(connection.Get("/counter/").body, InfoPage());
  // /counterx/text shares its first letters with the prefix, but the prefix must end at a slash or
  // at the end of the path. /count is merely the beginning of the prefix.
  for (const char* outside : {"/text?1", "/counterx/text?1", "/count", "/"}) {
    SCOPED_TRACE(outside);
    const HttpResponse response = connection.Get(outside);
    EXPECT_EQ(response.status, 404);
    EXPECT_TRUE(response.keep_alive);
  }
  EXPECT_EQ(Slots()[1], 1);
}

// A missing directory is refused at start-up (see test_embedded_startup);
// one that goes away while the server runs only fails the hits it meets.
TEST_F(EmbeddedHttpTest, DataDirectoryGoneWhileRunningIsReportedAndCountsAnswerZero) {
  // A directory inside the fixture's own, so that it can be deleted under the running server while
  // the rest of the fixture's files stay.
  const std::filesystem::path dir = data_.Path() / "data";
  std::filesystem::create_directory(dir);
  std::ofstream(dir / "dummy.png") << kBeaconBytes;
  StartServer({"--data-dir", dir.string()});
  EXPECT_EQ(Get("/text?1").body, "000000000");
  EXPECT_EQ(Get("/text?1").body, "000000001");
  std::filesystem::remove_all(dir);

  const HttpResponse response = Get("/text?1");
  EXPECT_EQ(response.status, 200);
  // A zero alone proves little, since the request that creates a counter file answers the same.
  // The error line and the directory still being absent tell the two cases apart.
  EXPECT_EQ(response.body, "000000000");
  // The lost count reaches the error log (the lock file or the counter file,
  // whichever fails first); the directory is never created
  EXPECT_TRUE(server_->WaitForStderr(" error tolvexap: ")) << server_->Stderr();
  // The slash after the directory makes this match the path of a file inside it. Checked after the
  // wait above, because the server's error output arrives in its own time.
  EXPECT_NE(server_->Stderr().find(dir.string() + "/"), std::string::npos) << server_->Stderr();
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST_F(EmbeddedHttpTest, DataDirOptionWinsOverTheEnvironment) {
  TempDataDir from_environment;
  ServerProcessOptions options;
  options.set_env = {{"TOLVEXAP_DATA_DIR", from_environment.Path().string()}};

  StartServer({}, options);
  EXPECT_EQ(Get("/text").status, 200);
  EXPECT_TRUE(std::filesystem::exists(data_.File("cntfile")));
  // Has to be checked before the second start below, which creates this very file.
  EXPECT_FALSE(std::filesystem::exists(from_environment.File("cntfile")));

  // With no --data-dir the same variable now takes effect, which shows that it was set properly
  // and really was overruled in the first half.
  StartServerWith({"--listen", "127.0.0.1:0"}, options);
  EXPECT_EQ(Get("/text").status, 200);
  EXPECT_TRUE(std::filesystem::exists(from_environment.File("cntfile")));
}

// Each is answered with its status and closed, and counts nothing; a client
// on another connection is served between them all along.
TEST_F(EmbeddedHttpTest, BadRequestsAreRefusedAndClosedWithoutHarm) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<int> statuses;  // any of these
  };
  // The header block is left open: each row that uses this adds its own framing headers and the
  // empty line that ends them.
  const std::string post = "POST /text?9 HTTP/1.1\r\nHost: x\r\n";
  std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  // Each chunk is 0x10000 = 65536 bytes, so 16 of them make exactly 1 MiB and the seventeenth goes
  // past it. No zero chunk follows, so the refusal cannot wait for the end of the body.
  for (int i = 0; i < 20; ++i) chunked += "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
  std::string many_headers = "GET /text?9 HTTP/1.1\r\n";
  // These lines come to 20890 bytes, so this block is also well past the 8 KiB of the row above it
  // in size.
  for (int i = 0; i < 2000; ++i) many_headers += "X-" + std::to_string(i) + ": v\r\n";
  const Case cases[] = {
      // The request line
      {"garbage request line", "GARBAGE\r\n\r\n", {400}},
      {"no version", "GET /text?9\r\n\r\n", {400}},
      {"unknown version", "GET /text?9 HTTP/x.y\r\n\r\n", {400}},
      {"a version not spoken", "GET /text?9 HTTP/9.9\r\n\r\n", {400, 505}},
      {"broken escape in the path", "GET /te%zzxt?9 HTTP/1.1\r\n\r\n", {400}},
      {"target of 64 KiB", "GET /text?9" + std::string(64 * 1024, '9') + " HTTP/1.1\r\n\r\n", {431}},
      // The header block
      {"header line without colon", "GET /text?9 HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", {400}},
      {"space before the colon", "GET /text?9 HTTP/1.1\r\nHost : x\r\n\r\n", {400}},
      {"CR inside a value", "GET /text?9 HTTP/1.1\r\nUser-Agent: a\rIP = 6.6.6.6\r\n\r\n", {400}},
      {"LF alone inside the header", "GET /text?9 HTTP/1.1\r\nUser-Agent: a\nIP = 6.6.6.6\r\n\r\n", {400}},
      {"NUL inside a value", std::string("GET /text?9 HTTP/1.1\r\nUser-Agent: a") + '\0' + "b\r\n\r\n", {400}},
      {"header block over 8 KiB", "GET /text?9 HTTP/1.1\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n", {431}},
      {"header block of 64 KiB", "GET /text?9 HTTP/1.1\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n", {431}},
      {"2000 header lines", many_headers + "\r\n", {431}},
      // The body's framing
      {"Content-Length not a number", post + "Content-Length: x\r\n\r\n", {400}},
      {"Content-Length with garbage after", post + "Content-Length: 12abc\r\n\r\n", {400}},
      {"negative Content-Length", post + "Content-Length: -1\r\n\r\n", {400}},
      {"two Content-Lengths", post + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", {400}},
      {"Content-Length and chunked", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", {400}},
      {"a coding other than chunked last", post + "Transfer-Encoding: gzip\r\n\r\nbody", {400}},
      {"chunk size not hex", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", {400}},
      {"chunk size overflowing", post + "Transfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFFFF\r\nx\r\n", {400}},
      {"body over 1 MiB", "POST /text?9 HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n" + std::string(65536, 'b'), {413}},
      {"chunked body over 1 MiB", chunked, {413}},
  };
  ZeroCounterFile();
  StartServer();
  HttpConnection other = Connect();
  std::int32_t served = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection connection = Connect();
    connection.Send(c.bytes);  // may fail half-way: the server stops reading
    HttpResponse response;
    // Closing a socket with unread input can make TCP reset the connection and drop an answer
    // already sent. Asking for a whole response therefore also checks that the refusal reaches a
    // client that was still sending.
    const ReadOutcome outcome = connection.TryRead(response);
    ASSERT_EQ(outcome, ReadOutcome::kResponse) << HttpConnection::OutcomeName(outcome);
    EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), response.status), c.statuses.end()) << response.status;
    EXPECT_FALSE(response.keep_alive);
    EXPECT_TRUE(connection.WaitClosed());
    // The good client uses counter 1 and the bad requests name counter 9, so a refused request
    // that was counted after all shows up in the comparison of all slots below.
    EXPECT_EQ(other.Get("/text?1").body, NineDigits(++served));
  }
  std::vector<long> expected(kFormSlots, 0);
  expected[1] = served;
  EXPECT_EQ(Slots(), expected);
  EXPECT_TRUE(InStandardForm(CounterFile()));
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
  // Over 100 bytes at one every 300 ms would take more than 30 seconds, against a limit of 1. A
  // timer that started afresh with each byte would never run out, so only a limit on the whole
  // request closes this connection.
  const std::string request = slow.Format("GET", "/text?1", {{"User-Agent", std::string(100, 's')}});
  bool closed = false;
  for (std::size_t i = 0; i < request.size() && !closed; ++i) {
    // The wait is both the pause between two bytes and the check for the close. A failed send
    // counts as closed too.
    closed = !slow.Send(request.substr(i, 1)) || slow.WaitClosed(300ms);
  }
  EXPECT_TRUE(closed || slow.WaitClosed(10s));

  EXPECT_EQ(Slots()[1], 1);
  EXPECT_EQ(CounterFile().size(), kCounterFileSize);
}

// Past the limit a connection is answered 503 at once, asked or not, and
// closed; what it asked counts nothing. A place set free is taken again.
TEST_F(EmbeddedHttpTest, ConnectionsPastTheLimitGet503AndAreClosed) {
  struct Case {
    int limit;
    bool asks;  // whether the refused client sends a request first
  };
  for (const Case& c : {Case{1, false}, Case{2, false}, Case{4, true}}) {
    SCOPED_TRACE("limit " + std::to_string(c.limit) + (c.asks ? ", asking" : ""));
    ZeroCounterFile();
    // The time-outs are long so that the held connections do not lapse and free a place during the
    // test.
    StartServer({"--max-connections", std::to_string(c.limit), "--request-timeout", "30", "--idle-timeout", "30"});
    std::vector<std::unique_ptr<HttpConnection>> held;
    for (int i = 0; i < c.limit; ++i) {
      held.push_back(std::make_unique<HttpConnection>(Port(), kAnswerWait));
      // A connect can succeed before the server has accepted the connection. A full exchange makes
      // sure that this one holds a place before the extra client arrives.
      EXPECT_EQ(held.back()->Get("/info").status, 200) << "connection " << i << " within the limit";
    }

    HttpConnection extra = Connect();
    if (c.asks) {
      ASSERT_TRUE(extra.Send(extra.Format("GET", "/text?9")));
    }
    HttpResponse refused;
    // Where the client does not ask, nothing was sent at all, so the server has to speak first.
    ASSERT_EQ(extra.TryRead(refused), ReadOutcome::kResponse);
    EXPECT_EQ(refused.status, 503);
    EXPECT_FALSE(refused.keep_alive);
    EXPECT_NE(refused.body.find("Too many connections"), std::string::npos) << refused.body;
    EXPECT_TRUE(extra.WaitClosed());
    for (const auto& connection : held) EXPECT_EQ(connection->Get("/info").status, 200);

    // Once a connection ends, a new one is served
    held.front()->Close();
    int status = 0;
    // The server learns of the closed connection a little later, so early tries may still be
    // refused. Up to 100 tries, 20 ms apart, and each closes its own connection before the next so
    // as not to fill the place itself.
    for (int attempt = 0; attempt < 100 && status != 200; ++attempt) {
      HttpConnection next = Connect();
      HttpResponse response;
      status = next.TryRequest(response, "GET", "/info") == ReadOutcome::kResponse ? response.status : 0;
      if (status != 200) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(status, 200);
    EXPECT_EQ(Slots()[9], 0) << "the refused request was counted";
  }
}

TEST_F(EmbeddedHttpTest, StopsCleanlyOnSignalsWithIdleConnectionsOpen) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    StartServer();
    HttpConnection idle = Connect();
    // The exchange leaves an accepted connection waiting for its next request, which must not hold
    // up the stop.
    EXPECT_EQ(idle.Get("/info").status, 200);
    EXPECT_TRUE(StopServer(signal));
    EXPECT_TRUE(idle.WaitClosed(5s));
  }
}

TEST_F(EmbeddedHttpTest, AnAddressInUseIsReportedAndTheServerExits) {
  StartServer();
  const std::string taken = "127.0.0.1:" + std::to_string(Port());
  // The constructor throws when the server does not come up, and the message must name the
  // address. Getting past it means that two servers share one port, which is the failure.
  try {
    ServerProcess second(ServerBinary(), {"--listen", taken, "--data-dir", data_.Path().string()});
    ADD_FAILURE() << "a second server listens on " << second.Url();
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find(taken), std::string::npos) << error.what();
  }
  EXPECT_EQ(Get("/info").status, 200);
}

}  // namespace
}  // namespace tolvexap::testing
