// tolvexap-server in front of pages of other origins and behind proxies:
// what --cors-origin adds to the answers, whom --trusted-proxy lets the
// access log name as the client, and the values both refuse at start-up.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/server_fixture.h"

namespace tolvexap::testing {
namespace {

using namespace std::chrono_literals;

class EmbeddedProxyTest : public ServerTest {
 protected:
  void SetUp() override {
    ZeroCounterFile();
    InstallBeacon();
  }

  // Records of an earlier server must not stand in for the next one's.
  void RemoveAccessLogs() const {
    std::vector<std::filesystem::path> logs;
    for (const auto& entry : std::filesystem::directory_iterator(data_.Path())) {
      if (entry.path().filename().string().rfind("a_", 0) == 0) logs.push_back(entry.path());
    }
    for (const auto& log : logs) std::filesystem::remove(log);
  }

  // The IP line of each /png?N record, N the case's index.
  std::vector<std::string> LoggedAddresses(std::size_t cases) const {
    std::vector<std::string> addresses(cases, "(no record)");
    for (const AccessLogRecord& record : AccessLogRecords()) {
      if (!record.well_formed || record.number < 0 || static_cast<std::size_t>(record.number) >= cases) continue;
      const auto ip = record.fields.find("IP");
      addresses[static_cast<std::size_t>(record.number)] = ip == record.fields.end() ? "(no IP line)" : ip->second;
    }
    return addresses;
  }
};

// --- Answers to other origins ---

TEST_F(EmbeddedProxyTest, WithoutCorsOriginAnswersSayNothingOfOrigins) {
  StartServer();
  HttpConnection connection = Connect();
  const HttpResponse plain = connection.Get("/text?1");
  const HttpResponse asked = connection.Get("/text?1", {{"Origin", "http://page.example"}});
  EXPECT_EQ(plain.headers, (HttpHeaders{{"Content-Type", "text/html"}, {"Content-Length", "9"}}));
  EXPECT_EQ(asked.headers, plain.headers);
  for (const char* target : {"/png?1", "/dmy?1", "/bmp?1", "/info"}) {
    const HttpResponse response = connection.Get(target, {{"Origin", "http://page.example"}});
    EXPECT_EQ(response.status, 200) << target;
    EXPECT_EQ(response.HeaderCount("Access-Control-Allow-Origin"), 0) << target;
    EXPECT_EQ(response.HeaderCount("Vary"), 0) << target;
  }
}

TEST_F(EmbeddedProxyTest, CorsOriginsAreAnsweredOnEveryApplicationAnswer) {
  struct Case {
    const char* method;
    const char* target;
    std::vector<std::string> origins;  // the request's Origin fields
    int status;
    std::optional<std::string> allowed;  // Access-Control-Allow-Origin
    std::optional<std::string> vary;
  };
  struct Config {
    std::vector<std::string> options;
    std::vector<Case> cases;
  };
  const std::string page = "http://page.example:8000";
  const Config configs[] = {
      {{"--cors-origin", "*"},
       {
           {"GET", "/text?2", {page}, 200, "*", std::nullopt},
           {"GET", "/text?2", {}, 200, "*", std::nullopt},
           {"GET", "/png?2", {"https://other.example"}, 200, "*", std::nullopt},
           {"GET", "/dmy?2", {page}, 200, "*", std::nullopt},
           {"GET", "/bmp?2", {page}, 200, "*", std::nullopt},
           {"GET", "/info", {page}, 200, "*", std::nullopt},
           {"HEAD", "/text?2", {page}, 200, "*", std::nullopt},
           {"POST", "/text?2", {page}, 200, "*", std::nullopt},
           {"GET", "/text?2", {page, "https://other.example"}, 200, "*", std::nullopt},
       }},
      // Written as an operator might: the browser's form is what is echoed
      {{"--cors-origin", "HTTP://Page.Example:8000", "--cors-origin", "https://www.example.org:443", "--location",
        "/counter"},
       {
           {"GET", "/counter/text?2", {page}, 200, page, "Origin"},
           {"GET", "/counter/text?2", {"https://www.example.org"}, 200, "https://www.example.org", "Origin"},
           // Not listed, or no Origin: the answer still varies with it
           {"GET", "/counter/text?2", {}, 200, std::nullopt, "Origin"},
           {"GET", "/counter/text?2", {"http://page.example"}, 200, std::nullopt, "Origin"},
           {"GET", "/counter/text?2", {"http://page.example:8001"}, 200, std::nullopt, "Origin"},
           {"GET", "/counter/text?2", {"https://page.example:8000"}, 200, std::nullopt, "Origin"},
           {"GET", "/counter/text?2", {"null"}, 200, std::nullopt, "Origin"},
           // Two Origin fields name no one origin: a bad one, even when both are listed
           {"GET", "/counter/text?2", {page, page}, 200, std::nullopt, "Origin"},
           {"GET", "/counter/text?2", {page, "https://www.example.org"}, 200, std::nullopt, "Origin"},
           {"GET", "/counter/text?2", {"http://other.example", page}, 200, std::nullopt, "Origin"},
           {"GET", "/counter/png?2", {page}, 200, page, "Origin"},
           {"GET", "/counter/dmy?2", {page}, 200, page, "Origin"},
           {"GET", "/counter/info", {page}, 200, page, "Origin"},
           {"HEAD", "/counter/png?2", {page}, 200, page, "Origin"},
           // The host's own pages are no counter answers
           {"GET", "/elsewhere/text?2", {page}, 404, std::nullopt, std::nullopt},
           {"GET", "/counter/te%zzxt", {page}, 400, std::nullopt, std::nullopt},
       }},
  };
  for (const Config& config : configs) {
    StartServer(config.options);
    // One connection for all: nothing of one request's Origin stays for the next
    HttpConnection connection = Connect();
    for (const Case& c : config.cases) {
      SCOPED_TRACE(::testing::Message() << config.options[1] << ": " << c.method << " " << c.target << " from "
                                        << ::testing::PrintToString(c.origins));
      HttpHeaders headers;
      for (const std::string& origin : c.origins) headers.emplace_back("Origin", origin);
      if (!connection.IsOpen()) {
        ASSERT_TRUE(connection.Connect(Port()));
      }
      const HttpResponse response = connection.Request(c.method, c.target, headers);
      EXPECT_EQ(response.status, c.status);
      EXPECT_EQ(response.Header("Access-Control-Allow-Origin"), c.allowed);
      EXPECT_LE(response.HeaderCount("Access-Control-Allow-Origin"), 1);
      EXPECT_EQ(response.Header("Vary"), c.vary);
      if (!response.keep_alive) connection.Close();
    }
  }
  // Every counting request counted, readable or not
  EXPECT_EQ(Slots()[2], 21);
}

TEST_F(EmbeddedProxyTest, BadOriginsAndNetworksAreRefusedAtStartUp) {
  struct Case {
    std::vector<std::string> options;
    const char* told;  // what standard error must name
  };
  const Case cases[] = {
      {{"--cors-origin", "www.example.org"}, "scheme://host[:port]"},
      {{"--cors-origin", "https://www.example.org/"}, "no path"},
      {{"--cors-origin", "https://www.example.org/page.html"}, "no path"},
      {{"--cors-origin", "https://www.example.org?x"}, "no path"},
      {{"--cors-origin", "https://user@www.example.org"}, "no user"},
      {{"--cors-origin", "https://www.example.org:0"}, "port"},
      {{"--cors-origin", "https://www.example.org:65536"}, "port"},
      {{"--cors-origin", "https://www.example.org:"}, "port"},
      {{"--cors-origin", "http://[::1"}, "IPv6"},
      {{"--cors-origin", "http://exa mple.org"}, "host name"},
      {{"--cors-origin", "http://.example.org"}, "host name"},
      {{"--cors-origin", "http://www..example.org"}, "host name"},
      {{"--cors-origin", "http://[fe80::1%1]"}, "IPv6"},  // a zone means nothing to another machine
      {{"--cors-origin", "*", "--cors-origin", "https://www.example.org"}, "'*'"},
      {{"--cors-origin", "https://www.example.org", "--cors-origin", "*"}, "'*'"},
      {{"--trusted-proxy", "proxy.example"}, "not an IPv4 or IPv6 address"},
      {{"--trusted-proxy", "10.0.0.0/33"}, "0 to 32"},
      {{"--trusted-proxy", "fd00::/129"}, "0 to 128"},
      {{"--trusted-proxy", "10.0.0.0/"}, "0 to 32"},
      {{"--trusted-proxy", "10.0.0.0/8x"}, "0 to 32"},
      {{"--trusted-proxy", "10.1.2.3/8"}, "the network is 10.0.0.0/8"},
      {{"--trusted-proxy", "2001:db8::1/32"}, "the network is 2001:db8::/32"},
      {{"--trusted-proxy", "10.0.0.1", "--trusted-proxy", "10.0.0"}, "'10.0.0'"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{ServerBinary(), "--listen", "127.0.0.1:0", "--data-dir", data_.Path().string()};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    const RunResult exited = RunToExit(argv, 30s);
    SCOPED_TRACE(c.options.back());
    EXPECT_TRUE(exited.ExitedWith(2)) << DescribeWaitStatus(exited.status);
    EXPECT_NE(exited.errors.find(c.options[0] + ": "), std::string::npos) << exited.errors;
    EXPECT_NE(exited.errors.find(c.told), std::string::npos) << exited.errors;
  }
  // What is accepted starts
  StartServer({"--cors-origin", "chrome-extension://abcdef", "--cors-origin", "http://[2001:DB8::1]:8080",
               "--cors-origin", "http://127.0.0.1:9", "--trusted-proxy", "0.0.0.0/0", "--trusted-proxy", "::/0",
               "--trusted-proxy", "fd00::/8", "--trusted-proxy", "::1"});
  EXPECT_EQ(Get("/text?1", {{"Origin", "http://[2001:db8::1]:8080"}}).Header("Access-Control-Allow-Origin"),
            "http://[2001:db8::1]:8080");
}

// --- The client behind a proxy ---

struct AddressCase {
  HttpHeaders headers;
  std::string logged;  // the IP line
};

// The IP line of each case's record against what the case expects.
void ExpectLoggedClients(const std::vector<AddressCase>& cases, const std::vector<std::string>& logged) {
  ASSERT_EQ(logged.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string sent;
    for (const auto& [name, value] : cases[i].headers) sent += name + ": " + value + "; ";
    EXPECT_EQ(logged[i], cases[i].logged) << "case " << i << ": " << sent;
  }
}

TEST_F(EmbeddedProxyTest, ATrustedPeerNamesTheClient) {
  // The test's peer (127.0.0.1) is the proxy in front; 10/8 holds inner ones
  StartServer({"--trusted-proxy", "127.0.0.0/8", "--trusted-proxy", "10.0.0.0/8", "--trusted-proxy", "fd00::/8",
               "--trusted-proxy", "198.18.0.0/15", "--trusted-proxy", "2001:db8:ff::/127"});
  const std::string xff = "X-Forwarded-For";
  const std::vector<AddressCase> cases = {
      {{}, "127.0.0.1"},
      // X-Forwarded-For: the right-most entry that is no trusted proxy
      {{{xff, "203.0.113.7"}}, "203.0.113.7"},
      {{{xff, "198.51.100.1, 203.0.113.7"}}, "203.0.113.7"},        // a left-most entry the client made up
      {{{xff, "198.51.100.1,203.0.113.7,10.1.2.3"}}, "203.0.113.7"},  // through an inner proxy
      {{{xff, "1.1.1.1, 203.0.113.7, 10.0.0.9, fd00::5, 127.0.0.2"}}, "203.0.113.7"},
      {{{xff, "198.51.100.1"}, {xff, "203.0.113.7, 10.0.0.1"}}, "203.0.113.7"},  // two fields are one list
      {{{xff, "10.0.0.1, 10.0.0.2"}}, "10.0.0.1"},  // proxies all the way: the first of them
      // Networks end where their prefix says
      {{{xff, "203.0.113.7, 198.19.255.255, 198.18.0.0"}}, "203.0.113.7"},
      {{{xff, "203.0.113.7, 198.20.0.1"}}, "198.20.0.1"},
      {{{xff, "203.0.113.7, 198.17.255.255"}}, "198.17.255.255"},
      {{{xff, "203.0.113.7, 2001:db8:ff::1, 2001:db8:ff::"}}, "203.0.113.7"},
      {{{xff, "203.0.113.7, 2001:db8:ff::2"}}, "2001:db8:ff::2"},
      {{{xff, "203.0.113.7, fdff:ffff::1, fe00::1"}}, "fe00::1"},
      {{{xff, "2001:DB8::1"}}, "2001:db8::1"},
      {{{xff, "::ffff:203.0.113.9"}}, "203.0.113.9"},
      {{{xff, "203.0.113.7:4711"}}, "203.0.113.7"},
      {{{xff, "[2001:db8::2]:443, 10.0.0.1"}}, "2001:db8::2"},
      {{{xff, "not-an-address, 203.0.113.7"}}, "203.0.113.7"},  // junk beyond the client is never read
      // Junk where the client should be: nothing better than the peer is known
      {{{xff, "203.0.113.7, not-an-address"}}, "127.0.0.1"},
      {{{xff, "203.0.113.7, unknown"}}, "127.0.0.1"},
      {{{xff, "203.0.113.7,, 10.0.0.1"}}, "127.0.0.1"},
      {{{xff, ""}}, "127.0.0.1"},
      {{{xff, "fe80::1%eth0"}}, "127.0.0.1"},
      {{{xff, "203.0.113.7 10.0.0.1"}}, "127.0.0.1"},
      {{{xff, "256.1.1.1"}}, "127.0.0.1"},
      // X-Forwarded-For wins over Forwarded
      {{{"Forwarded", "for=198.51.100.2"}, {xff, "203.0.113.7"}}, "203.0.113.7"},
      {{{xff, "garbage"}, {"Forwarded", "for=198.51.100.2"}}, "127.0.0.1"},
      // Forwarded: the for= nodes, right to left
      {{{"Forwarded", "for=192.0.2.60;proto=http;by=203.0.113.43"}}, "192.0.2.60"},
      {{{"Forwarded", "for=\"192.0.2.60:4711\""}}, "192.0.2.60"},
      {{{"Forwarded", "For=\"[2001:db8:cafe::17]:4711\""}}, "2001:db8:cafe::17"},
      {{{"Forwarded", "for=\"[2001:db8:cafe::17]\";proto=https"}}, "2001:db8:cafe::17"},
      {{{"Forwarded", "for=198.51.100.1, for=192.0.2.43, for=10.0.0.1"}}, "192.0.2.43"},
      {{{"Forwarded", "for=198.51.100.1"}, {"Forwarded", "for=192.0.2.43;by=10.0.0.1"}}, "192.0.2.43"},
      {{{"Forwarded", "for=\"_a,b\";by=x, for=192.0.2.43"}}, "192.0.2.43"},  // a comma inside quotes
      {{{"Forwarded", "for=\"\\192.0.2.43\""}}, "192.0.2.43"},  // a quoted pair
      {{{"Forwarded", "for=_hidden, for=192.0.2.43"}}, "192.0.2.43"},
      {{{"Forwarded", "for=192.0.2.43:_port"}}, "127.0.0.1"},  // a colon is no token: quotes are needed
      {{{"Forwarded", "for=\"192.0.2.43:_port\""}}, "192.0.2.43"},
      // A port of at most five digits; a sixth makes the node no address
      {{{"Forwarded", "for=\"192.0.2.43:65535\""}}, "192.0.2.43"},
      {{{"Forwarded", "for=\"192.0.2.43:655350\""}}, "127.0.0.1"},
      {{{"Forwarded", "for=\"[2001:db8::1]:655350\""}}, "127.0.0.1"},
      // Obfuscated, unknown or missing where the client should be: the peer
      {{{"Forwarded", "for=192.0.2.43, for=_hidden"}}, "127.0.0.1"},
      {{{"Forwarded", "for=192.0.2.43, for=unknown"}}, "127.0.0.1"},
      {{{"Forwarded", "for=192.0.2.43, proto=https"}}, "127.0.0.1"},
      // Fields that do not parse: the peer
      {{{"Forwarded", "for=\"192.0.2.43"}}, "127.0.0.1"},
      {{{"Forwarded", "for=[2001:db8::1]"}}, "127.0.0.1"},
      {{{"Forwarded", "for=\"2001:db8::1\""}}, "127.0.0.1"},
      {{{"Forwarded", "for=192.0.2.1;for=192.0.2.2"}}, "127.0.0.1"},
      {{{"Forwarded", "for=192.0.2.43"}, {"Forwarded", "for"}}, "127.0.0.1"},
  };
  HttpConnection connection = Connect();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_EQ(connection.Get("/png?" + std::to_string(i), cases[i].headers).status, 200) << "case " << i;
  }
  ExpectLoggedClients(cases, LoggedAddresses(cases.size()));
}

TEST_F(EmbeddedProxyTest, AnUntrustedPeerIsItsOwnClient) {
  const std::vector<AddressCase> cases = {
      {{{"X-Forwarded-For", "203.0.113.7"}}, "127.0.0.1"},
      {{{"X-Forwarded-For", "10.0.0.1, 127.0.0.1"}}, "127.0.0.1"},
      {{{"Forwarded", "for=192.0.2.60"}}, "127.0.0.1"},
      {{{"Forwarded", "for=\"[2001:db8::1]\""}, {"X-Forwarded-For", "198.51.100.1"}}, "127.0.0.1"},
  };
  // Without the option, and with networks that leave the test's peer out
  const std::vector<std::vector<std::string>> configs = {
      {},
      {"--trusted-proxy", "10.0.0.0/8", "--trusted-proxy", "::1"},
      {"--trusted-proxy", "127.0.0.2"},  // a bare address is that one alone
      {"--trusted-proxy", "127.0.0.0/32"},
  };
  for (const std::vector<std::string>& config : configs) {
    SCOPED_TRACE(config.empty() ? "no --trusted-proxy" : config.back());
    RemoveAccessLogs();
    StartServer(config);
    HttpConnection connection = Connect();
    for (std::size_t i = 0; i < cases.size(); ++i) {
      ASSERT_EQ(connection.Get("/png?" + std::to_string(i), cases[i].headers).status, 200) << "case " << i;
    }
    ExpectLoggedClients(cases, LoggedAddresses(cases.size()));
  }
}

}  // namespace
}  // namespace tolvexap::testing
