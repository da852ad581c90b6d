// The image and beacon actions and the access log, seen through
// tolvexap-server: what each answer carries and what each visit leaves in
// the counter file and the log.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "counter/counterfile.h"
#include "support/server_fixture.h"

namespace tolvexap::testing {
namespace {

const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);
const std::string kPngEnd("\0\0\0\0IEND\xae\x42\x60\x82", 12);

// A whole record of a hit on counter number that handed out text.
::testing::AssertionResult Tells(const AccessLogRecord& record, std::int32_t number, const std::string& text) {
  if (!record.well_formed || record.number != number || record.text != text) {
    return ::testing::AssertionFailure() << "the record beginning \"" << (record.lines.empty() ? "" : record.lines[0])
                                         << "\" is no whole record of " << number << "/" << text;
  }
  return ::testing::AssertionSuccess();
}

class EmbeddedActionsTest : public ServerTest {
 protected:
  void SetUp() override {
    beacon_ = ReadWholeFile(TOLVEXAP_DUMMY_PNG);
    ASSERT_EQ(beacon_.compare(0, kPngSignature.size(), kPngSignature), 0) << "data/dummy.png is no PNG";
    InstallBeacon(beacon_);
    ZeroCounterFile();
    StartServer();
  }

  std::string beacon_;
};

TEST_F(EmbeddedActionsTest, ImageAnswersCarryTheirTypeLengthAndHeaders) {
  HttpConnection connection = Connect();

  const HttpResponse bmp = connection.Get("/bmp?4");
  EXPECT_EQ(bmp.status, 200);
  EXPECT_EQ(bmp.headers, (HttpHeaders{{"Content-Type", "image/bmp"}, {"Content-Length", std::to_string(bmp.body.size())}}));
  ASSERT_GE(bmp.body.size(), 6u);
  // From the first byte: the file header names the file's own size
  EXPECT_EQ(bmp.body.substr(0, 2), "BM");
  std::uint32_t bmp_size = 0;
  for (int i = 5; i >= 2; --i) bmp_size = bmp_size << 8 | static_cast<std::uint8_t>(bmp.body[static_cast<std::size_t>(i)]);
  EXPECT_EQ(bmp_size, bmp.body.size());

  const HttpResponse png = connection.Get("/png?4");
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.Header("Content-Type"), "image/png");
  EXPECT_EQ(png.Header("Content-Length"), std::to_string(png.body.size()));
  EXPECT_EQ(png.HeaderCount("Cache-Control"), 1);
  EXPECT_EQ(png.Header("Cache-Control"), "no-cache");
  ASSERT_GT(png.body.size(), kPngSignature.size() + kPngEnd.size());
  EXPECT_EQ(png.body.substr(0, kPngSignature.size()), kPngSignature);
  EXPECT_EQ(png.body.substr(png.body.size() - kPngEnd.size()), kPngEnd);

  const HttpResponse dmy = connection.Get("/dmy?4");
  EXPECT_EQ(dmy.status, 200);
  EXPECT_EQ(dmy.headers, (HttpHeaders{{"Content-Type", "image/png"}, {"Content-Length", std::to_string(beacon_.size())}}));
  EXPECT_EQ(dmy.body, beacon_);

  // Each counted once; /png and /dmy logged, /bmp not
  EXPECT_EQ(Slots()[4], 3);
  const auto records = AccessLogRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(Tells(records[0], 4, "000000002"));
  EXPECT_TRUE(Tells(records[1], 4, "000000003"));
}

// /svg beside /png on one counter: the same count and log, its own type.
TEST_F(EmbeddedActionsTest, SvgCountsAndLogsAsPngDoesWithItsOwnType) {
  HttpConnection connection = Connect();
  const char* const targets[] = {"/svg?6", "/png?6", "/svg?300", "/svg?6"};
  for (const char* target : targets) {
    const HttpResponse response = connection.Get(target);
    EXPECT_EQ(response.status, 200) << target;
    if (std::string(target).starts_with("/png")) continue;
    EXPECT_EQ(response.headers, (HttpHeaders{{"Content-Type", "image/svg+xml"},
                                             {"Cache-Control", "no-cache"},
                                             {"Content-Length", std::to_string(response.body.size())}}))
        << target;
    EXPECT_TRUE(response.body.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"144\" height=\"18\""))
        << response.body.substr(0, 100);
    EXPECT_TRUE(response.body.ends_with("</svg>\n"));
  }

  EXPECT_EQ(Slots()[6], 3);
  EXPECT_EQ(Slots()[0], 1);
  const auto records = AccessLogRecords();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_TRUE(Tells(records[0], 6, "000000001"));
  EXPECT_TRUE(Tells(records[1], 6, "000000002"));
  EXPECT_TRUE(Tells(records[2], 300, "000000001"));
  EXPECT_TRUE(Tells(records[3], 6, "000000003"));
}

TEST_F(EmbeddedActionsTest, TheBeaconIsSentUnchangedWhateverItHolds) {
  const std::string odd = std::string("not a picture\r\n\0\xff", 18) + std::string(70000, 'x');
  InstallBeacon(odd);
  const HttpResponse response = Get("/dmy");
  EXPECT_EQ(response.Header("Content-Type"), "image/png");
  EXPECT_EQ(response.Header("Content-Length"), std::to_string(odd.size()));
  EXPECT_EQ(response.body, odd);
}

TEST_F(EmbeddedActionsTest, TheRecordHoldsTheRequestAsReceived) {
  // Bytes outside ASCII and percent signs are copied, not decoded
  const std::string agent = "M\xc3\xb6zilla/5.0 (50%25 %41 \xff)";
  const std::string from = "visitor@example.org";
  const std::string referer = "http://example.org/page?a=%20b";
  HttpConnection connection = Connect();
  EXPECT_EQ(connection.Get("/dmy?7", {{"User-Agent", agent}, {"From", from}, {"Referer", referer}}).status, 200);
  EXPECT_EQ(connection.Get("/png?7").status, 200);  // no such headers at all

  const auto records = AccessLogRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(Tells(records[0], 7, "000000001"));
  // No host name: no HOST line
  EXPECT_EQ(records[0].lines, (std::vector<std::string>{records[0].lines.at(0), "IP = 127.0.0.1", "AGENT = " + agent,
                                                        "FROM = " + from, "REFERE = " + referer}));
  EXPECT_TRUE(Tells(records[1], 7, "000000002"));
  EXPECT_EQ(records[1].lines, (std::vector<std::string>{records[1].lines.at(0), "IP = 127.0.0.1"}));
}

TEST_F(EmbeddedActionsTest, CounterNumbersAreLoggedAsRequested) {
  struct Case {
    const char* target;
    std::int32_t logged;
  };
  // All of these count slot 0
  const Case cases[] = {{"/png", 0}, {"/dmy", 0}, {"/png?300", 300}, {"/dmy?300", 300}, {"/png?-5", -5}, {"/dmy?-5", -5}};
  HttpConnection connection = Connect();
  for (const Case& c : cases) EXPECT_EQ(connection.Get(c.target).status, 200) << c.target;

  EXPECT_EQ(Slots()[0], 6);
  const auto records = AccessLogRecords();
  ASSERT_EQ(records.size(), std::size(cases));
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_TRUE(Tells(records[i], cases[i].logged, NineDigits(static_cast<long>(i + 1)))) << cases[i].target;
  }
}

TEST_F(EmbeddedActionsTest, MissingBeaconGetsTheErrorPageAndNothingElse) {
  std::filesystem::remove(data_.File("dummy.png"));
  HttpConnection connection = Connect();
  const HttpResponse failed = connection.Get("/dmy?5");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.Header("Content-Type"), "text/html");
  EXPECT_EQ(failed.Header("Content-Length"), std::to_string(failed.body.size()));
  EXPECT_NE(failed.body.find("EFOpenError"), std::string::npos) << failed.body;
  EXPECT_EQ(failed.body.find(kPngSignature), std::string::npos);
  // Neither counted nor logged, but the operator hears of it, once
  EXPECT_EQ(Slots()[5], 0);
  EXPECT_TRUE(AccessLogRecords().empty());
  const std::string said = " error tolvexap: beacon: Cannot open file \"" + data_.File("dummy.png").string() +
                           "\". No such file or directory\n";
  EXPECT_TRUE(server_->WaitForStderr(said)) << server_->Stderr();

  // The connection and the server serve on normally
  EXPECT_EQ(connection.Get("/text?5").body, "000000001");
  InstallBeacon(beacon_);
  const HttpResponse restored = connection.Get("/dmy?5");
  EXPECT_EQ(restored.status, 200);
  EXPECT_EQ(restored.body, beacon_);
  EXPECT_EQ(AccessLogRecords().size(), 1u);
  EXPECT_EQ(Occurrences(server_->Stderr(), "beacon"), 1u) << server_->Stderr();
}

// A line break smuggled into a header value never starts a line of the log,
// neither a field nor a whole record: the request is refused, or the value
// stays on one line.
TEST_F(EmbeddedActionsTest, HeaderValuesCannotForgeLogLines) {
  struct Case {
    const char* name;
    std::string head;  // the request up to the forged line
    std::vector<int> statuses;  // any of these
  };
  const Case cases[] = {
      {"bare CR", "GET /png?9 HTTP/1.1\r\nUser-Agent: a\r", {400}},
      {"two bare CRs", "GET /dmy?9 HTTP/1.1\r\nHost: x\r\nFrom: a\r\r", {400}},
      {"bare LF", "GET /png?9 HTTP/1.1\r\nUser-Agent: a\n", {400}},
      {"two bare LFs", "GET /png?9 HTTP/1.1\r\nHost: x\r\nUser-Agent: a\n\n", {400}},
      {"NUL and LF", std::string("GET /dmy?9 HTTP/1.1\r\nFrom: a") + '\0' + "\n", {400}},
      {"a header line of its own", "GET /png?9 HTTP/1.1\r\nReferer: a\r\n", {400}},
      {"after an empty folded line", "GET /dmy?9 HTTP/1.1\r\nHost: x\r\nReferer: r\r\n\t\r\n", {400}},
      // An old-style folded line is one value: refused, or joined with a space
      {"folded", "GET /dmy?9 HTTP/1.1\r\nHost: x\r\nUser-Agent: a\r\n ", {400, 200}},
      // A percent-encoded line break stays text
      {"percent-encoded", "GET /png?9 HTTP/1.1\r\nHost: x\r\nUser-Agent: a%0A%0A", {200}},
  };
  const std::string forged_lines[] = {"IP = 6.6.6.6", "2003/01/01 00:00:00 9/000000999"};
  std::int32_t served = 0;
  for (const std::string& forged : forged_lines) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", forging " + forged);
      HttpConnection connection = Connect();
      ASSERT_TRUE(connection.Send(c.head + forged + "\r\n\r\n"));
      const HttpResponse response = connection.Read();
      EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), response.status), c.statuses.end()) << response.status;
      served += response.status == 200 ? 1 : 0;
    }
  }

  // Each served request counted and logged once, the forged text inside a value
  EXPECT_EQ(Slots()[9], served);
  const auto records = AccessLogRecords();
  ASSERT_EQ(records.size(), static_cast<std::size_t>(served));
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_TRUE(Tells(records[i], 9, NineDigits(static_cast<long>(i + 1))));
    EXPECT_EQ(records[i].fields.count("IP") == 1 ? records[i].fields.at("IP") : "", "127.0.0.1");
    const std::string& agent = records[i].fields.count("AGENT") == 1 ? records[i].fields.at("AGENT") : "";
    EXPECT_TRUE(agent.find(forged_lines[0]) != std::string::npos || agent.find(forged_lines[1]) != std::string::npos)
        << agent;
    for (const std::string& line : records[i].lines) {
      for (const std::string& forged : forged_lines) EXPECT_NE(line.rfind(forged, 0), 0u) << "forged line " << line;
    }
  }
}

}  // namespace
}  // namespace tolvexap::testing
