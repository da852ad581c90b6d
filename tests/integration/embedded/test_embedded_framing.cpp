// tolvexap-server's message framing over real HTTP: which requests name
// their host well enough to be served, and which connections may be kept
// after an answer.
#include <chrono>
#include <string>
#include <vector>

#include "support/server_fixture.h"

namespace tolvexap::testing {
namespace {

using namespace std::chrono_literals;

// Sends hand-written request bytes to a running server, one new connection for each row of a
// table, and checks the status, the effect on counter 1 and whether the connection survives. Rows
// are raw text because several are malformed on purpose. The server runs on through the whole
// table, so a row that upset it would show in the rows after it.
class EmbeddedFramingTest : public ServerTest {};

TEST_F(EmbeddedFramingTest, HostAndTransferCodingDecideTheAnswerAndTheConnection) {
  struct Case {
    const char* name;
    std::string bytes;
    int status;
    bool counted;  // counter 1 went up
    bool kept;     // the connection serves a next request
  };
  // Opens with a header line and also ends the header block, so it has to come last in a row's
  // bytes. The body is one chunk of 5 bytes, then the zero chunk that ends it.
  const std::string chunked_body = "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
  const Case cases[] = {
      {"HTTP/1.1 with a Host", "GET /text?1 HTTP/1.1\r\nHost: x\r\n\r\n", 200, true, true},
      {"Host with a port", "GET /text?1 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", 200, true, true},
      {"Host an IPv6 address", "GET /text?1 HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", 200, true, true},
      {"HTTP/1.1 without Host", "GET /text?1 HTTP/1.1\r\nUser-Agent: a\r\n\r\n", 400, false, false},
      {"absolute target without Host", "GET http://x/text?1 HTTP/1.1\r\n\r\n", 400, false, false},
      {"two Host fields", "GET /text?1 HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400, false, false},
      {"Host with a space", "GET /text?1 HTTP/1.1\r\nHost: a b\r\n\r\n", 400, false, false},
      {"Host with a path", "GET /text?1 HTTP/1.1\r\nHost: x/y\r\n\r\n", 400, false, false},
      {"HTTP/1.0 may go without Host", "GET /text?1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200, true, true},
      {"HTTP/1.1 chunked", "POST /text?1 HTTP/1.1\r\nHost: x\r\n" + chunked_body, 200, true, true},
      {"HTTP/1.0 chunked: answered, then closed",
       "POST /text?1 HTTP/1.0\r\nConnection: keep-alive\r\n" + chunked_body, 200, true, false},
      {"HTTP/1.0 with a coding and a length",
       "POST /text?1 HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 5\r\n" + chunked_body, 400, false, false},
  };
  ZeroCounterFile();
  StartServer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows answered 200 raise the counter for good, so each row is measured against the value just
    // before it, not against a fixed number.
    const long before = Slots()[1];
    HttpConnection connection = Connect();
    ASSERT_TRUE(connection.Send(c.bytes));
    HttpResponse response;
    const ReadOutcome outcome = connection.TryRead(response);
    ASSERT_EQ(outcome, ReadOutcome::kResponse) << HttpConnection::OutcomeName(outcome);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(Slots()[1], before + (c.counted ? 1 : 0));
    EXPECT_EQ(response.keep_alive, c.kept);
    if (c.kept) {
      // Nothing of the first request is left to spoil the next
      const HttpResponse next = connection.Get("/info");
      EXPECT_EQ(next.status, 200);
    } else {
      // The keep_alive flag is only what the answer announced; this checks that the server really
      // closes its end.
      EXPECT_TRUE(connection.WaitClosed(10s));
    }
  }
  EXPECT_EQ(Get("/text?1").status, 200);
}

}  // namespace
}  // namespace tolvexap::testing
