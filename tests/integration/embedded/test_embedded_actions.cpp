// The image and beacon actions and the access log, seen through
// tolvexap-server: what each answer carries and what each visit leaves in
// the counter file and the log.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "counter/counterfile.h"
#include "embedded_fixture.h"

namespace tolvexap::testing {
namespace {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);
const std::string kPngEnd("\0\0\0\0IEND\xae\x42\x60\x82", 12);

// The time line of a record for counter number and text.
std::regex TimeLine(std::int32_t number, const std::string& text) {
  return std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" + std::to_string(number) + "/" + text);
}

class EmbeddedActionsTest : public EmbeddedServerTest {
 protected:
  void SetUp() override {
    beacon_ = ReadFile(TOLVEXAP_DUMMY_PNG);
    ASSERT_EQ(beacon_.compare(0, kPngSignature.size(), kPngSignature), 0) << "data/dummy.png is no PNG";
    InstallBeacon();
    ZeroCounterFile();
    StartServer();
  }
  void InstallBeacon() const { data_.Write("dummy.png", std::vector<std::uint8_t>(beacon_.begin(), beacon_.end())); }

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
  EXPECT_TRUE(std::regex_match(records[0].at(0), TimeLine(4, "000000002"))) << records[0].at(0);
  EXPECT_TRUE(std::regex_match(records[1].at(0), TimeLine(4, "000000003"))) << records[1].at(0);
}

TEST_F(EmbeddedActionsTest, TheBeaconIsSentUnchangedWhateverItHolds) {
  const std::string odd = std::string("not a picture\r\n\0\xff", 18) + std::string(70000, 'x');
  data_.Write("dummy.png", std::vector<std::uint8_t>(odd.begin(), odd.end()));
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
  ASSERT_EQ(records[0].size(), 5u);
  EXPECT_TRUE(std::regex_match(records[0][0], TimeLine(7, "000000001"))) << records[0][0];
  EXPECT_EQ(records[0][1], "IP = 127.0.0.1");  // no host name: no HOST line
  EXPECT_EQ(records[0][2], "AGENT = " + agent);
  EXPECT_EQ(records[0][3], "FROM = " + from);
  EXPECT_EQ(records[0][4], "REFERE = " + referer);
  ASSERT_EQ(records[1].size(), 2u);
  EXPECT_TRUE(std::regex_match(records[1][0], TimeLine(7, "000000002"))) << records[1][0];
  EXPECT_EQ(records[1][1], "IP = 127.0.0.1");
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
    EXPECT_TRUE(std::regex_match(records[i].at(0), TimeLine(cases[i].logged, CounterText(static_cast<std::int32_t>(i + 1)))))
        << cases[i].target << ": " << records[i].at(0);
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
  // Neither counted nor logged
  EXPECT_EQ(Slots()[5], 0);
  EXPECT_TRUE(AccessLogRecords().empty());

  // The connection and the server serve on normally
  EXPECT_EQ(connection.Get("/text?5").body, "000000001");
  InstallBeacon();
  const HttpResponse restored = connection.Get("/dmy?5");
  EXPECT_EQ(restored.status, 200);
  EXPECT_EQ(restored.body, beacon_);
  EXPECT_EQ(AccessLogRecords().size(), 1u);
}

TEST_F(EmbeddedActionsTest, HeaderValuesCannotForgeLogLines) {
  const std::string forged = "IP = 6.6.6.6";
  const std::string requests[] = {
      "GET /png?1 HTTP/1.1\r\nHost: x\r\nUser-Agent: a\r" + forged + "\r\n\r\n",
      "GET /png?1 HTTP/1.1\r\nHost: x\r\nUser-Agent: a\n" + forged + "\r\n\r\n",
      "GET /png?1 HTTP/1.1\r\nHost: x\r\nReferer: a\r\n" + forged + "\r\n\r\n",
      std::string("GET /dmy?1 HTTP/1.1\r\nHost: x\r\nFrom: a") + '\0' + "\n" + forged + "\r\n\r\n",
      // An old-style folded line is one value: refused, or joined with a space
      "GET /dmy?1 HTTP/1.1\r\nHost: x\r\nUser-Agent: a\r\n " + forged + "\r\n\r\n",
  };
  int refused = 0;
  for (const std::string& request : requests) {
    HttpConnection connection = Connect();
    ASSERT_TRUE(connection.Send(request));
    const HttpResponse response = connection.Read();
    EXPECT_TRUE(response.status == 400 || response.status == 200) << response.status;
    refused += response.status == 400 ? 1 : 0;
  }
  EXPECT_GE(refused, 4);
  for (const auto& record : AccessLogRecords()) {
    for (const std::string& line : record) EXPECT_NE(line.rfind(forged, 0), 0u) << "forged line in the log";
  }
}

}  // namespace
}  // namespace tolvexap::testing
