// TWebModule1 through the real application: the info page, the counter
// number rule, and what each action answers, counts and logs.
#include "counter/webmain.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "hostsetup/binding.h"
#include "classlib/bitmap.h"
#include "classlib/streams.h"
#include "counter/counterbitmap.h"
#include "counter/resources.h"
#include "counter/store.h"
#include "support/access_log.h"
#include "support/tempdir.h"
#include "unit/svg_raster.h"
#include "web/webapp.h"
#include "web/webrequest.h"

namespace tolvexap {
namespace {

using testing::AccessLogRecord;
using testing::TempDataDir;

// The access logs' records; nothing may lie outside a whole record.
std::vector<AccessLogRecord> LogRecords(const std::filesystem::path& dir) {
  // Stray bytes fail the calling test without stopping it, so its own checks on the records still
  // run and show what was parsed.
  testing::AccessLogs logs = testing::ReadAccessLogs(dir);
  EXPECT_EQ(logs.stray_bytes, 0u) << "bytes in the access logs outside a whole record";
  // The vector is a member of a local, which return would copy, hence the explicit move.
  return std::move(logs.records);
}

// Owns one iconv conversion descriptor.
class Iconv {
 public:
  // iconv_open takes the target encoding first and the source second, and this constructor keeps
  // that order.
  Iconv(const char* to, const char* from) : cd_(::iconv_open(to, from)) {}
  ~Iconv() {
    if (Ok()) ::iconv_close(cd_);
  }
  // A copy would close the same descriptor a second time.
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  // iconv_open reports failure with the value -1 cast to iconv_t, not with null. The destructor
  // relies on this test to close only a descriptor that was opened.
  bool Ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // The whole input converted, or an error note.
  std::string Convert(std::string input) {
    // Four output bytes for each input byte leave room for growth: a half-width katakana takes one
    // byte in Shift_JIS and three in UTF-8. The input is taken by value because iconv wants a
    // non-const pointer to it.
    std::string output(input.size() * 4 + 16, '\0');
    char* in = input.data();
    std::size_t in_left = input.size();
    char* out = output.data();
    std::size_t out_left = output.size();
    if (::iconv(cd_, &in, &in_left, &out, &out_left) == static_cast<std::size_t>(-1)) {
      // iconv moves in_left down as it consumes input, so the difference is the offset where it
      // stopped. With 100 bytes in and 40 left, it stopped at byte 60.
      return "(iconv failed at byte " + std::to_string(input.size() - in_left) + ", errno " + std::to_string(errno) +
             ")";
    }
    // out_left is the unused tail of the buffer; cutting it off leaves just the converted bytes.
    output.resize(output.size() - out_left);
    return output;
  }

 private:
  iconv_t cd_;
};

// The page is decoded to UTF-8 and compared as text, so that a mismatch can be read in the failure
// output.
TEST(InfoPage, IsTheShiftJisEncodingOfItsSeventeenLines) {
  const char* const lines[] = {
      "<html>",
      "",
      "<!-- 文字化け対策文字列だよ(MOJIBAKE TAISAKU) -->",
      "",
      "<head>",
      "<meta http-equiv=\"Content-type\" content=\"text/html; charset=Shift_JIS\">",
      "<title>Kestrin カウンタ情報</title>",
      "</head>",
      "",
      "<body>",
      "<h2 align=\"center\">Kestrinカウンタ Version 1.00</h2>",
      "<hr>",
      "<div>アクセスカウンタ</div>",
      "</body>",
      "",
      "</html>",
      "",
  };
  static_assert(std::size(lines) == 17);
  std::string expected;
  // Every line is closed by CR LF, the empty last one included, so the page ends in two line
  // breaks. The assertion below pins that down.
  for (const char* line : lines) expected += std::string(line) + "\r\n";
  ASSERT_TRUE(expected.ends_with("</html>\r\n\r\n"));

  const std::span<const char> bytes = InfoPageBytes();
  Iconv decoder("UTF-8", "SHIFT_JIS");
  ASSERT_TRUE(decoder.Ok());
  EXPECT_EQ(decoder.Convert(std::string(bytes.begin(), bytes.end())), expected);
}

// The address and the agent are filled in because access log records are made from the request.
// The order of the arguments here is method, path, query.
TRequestFields Fields(const std::string& method, const std::string& path_info, const std::string& query) {
  TRequestFields fields;
  fields.method = method;
  fields.path_info = path_info;
  fields.query = query;
  fields.remote_addr = "127.0.0.1";
  fields.user_agent = "unit-test";
  return fields;
}

TWebRequest Request(const std::string& method, const std::string& path_info, const std::string& query) {
  return TWebRequest(Fields(method, path_info, query));
}

// The number is read from the text before the first ampersand: leading white space, one optional
// sign, then digits up to the first other character. No digits gives 0. Values beyond 32 bits stop
// at the nearest limit, whereas 4294967301, which is 2^32 + 5, would wrap to 5. The two long
// inputs show that size is judged by value and not by length: 10000 nines saturate, yet 10000
// zeros before a 7 still give 7.
TEST(CounterNumber, ReadsQueryFieldZeroLikeAtolButSaturates) {
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  struct Case {
    std::string query;
    std::int32_t number;
  };
  const Case cases[] = {
      {"5", 5},
      {"5&x=1", 5},
      {"id=5", 0},
      {"", 0},
      {"&5", 0},
      {"256", 256},  // passed on as requested; the counter file maps it
      {"-1", -1},
      {"12abc", 12},
      {"007", 7},
      {"  +42", 42},
      {"\t\n\v\f\r 9", 9},
      {"+", 0},
      {"-", 0},
      {"- 5", 0},
      {"1 2", 1},
      {"2147483647", kMax},
      {"-2147483648", kMin},
      {"2147483648", kMax},
      {"-2147483649", kMin},
      {"4294967301", kMax},  // wrapping would give 5
      {"99999999999999999999999999", kMax},
      {"-99999999999999999999999999", kMin},
      {std::string(10000, '9'), kMax},
      {std::string(10000, '0') + "7", 7},
  };
  for (const Case& c : cases) {
    // The query is cut to 40 characters in the message, since two of the cases are about 10000
    // long.
    EXPECT_EQ(CounterNumber(Request("GET", "/text", c.query)), c.number) << "query \"" << c.query.substr(0, 40) << "\"";
  }
}

// Covers both ways an answer can carry its body. Reading moves the stream on to its end, so a
// second call on the same streamed response returns nothing.
std::string Body(const TWebResponse& response) {
  TStream* stream = response.ContentStream();
  if (stream == nullptr) return response.Content();
  std::string body;
  char buffer[4096];
  for (std::int64_t n; (n = stream->Read(buffer, sizeof buffer)) > 0;) body.append(buffer, static_cast<std::size_t>(n));
  return body;
}

std::string Header(const TWebResponse& response, const std::string& name) {
  for (const auto& [key, value] : response.CustomHeaders()) {
    if (key == name) return value;
  }
  return "(none)";
}

// Each test gets a fresh data directory and the process's application.
class WebModule1 : public ::testing::Test {
 protected:
  // dir is a member and so exists before this body runs. The application is started anew for each
  // test, so that no counts or logs carry over.
  WebModule1() { StartApplication({.data_directory = dir.Path()}); }

  TWebResponse Handle(const std::string& path, const std::string& query = "", const std::string& method = "GET") {
    TRequestFields fields = Fields(method, path, query);
    TWebResponse response;
    // Ten seconds of patience keep a busy pool from being the reason for a failure.
    EXPECT_EQ(Application().Serve(fields, response, TWait::For(std::chrono::seconds(10))), TServed::kAnswered);
    return response;
  }

  // The text of one slot of the counter file.
  std::string Slot(std::size_t number) const {
    const std::vector<std::uint8_t> file = dir.Read("cntfile");
    // A slot takes 16 bytes, of which the first nine hold the digits. Slot 5 is at bytes 80 to 95
    // with its text in 80 to 88, so the file must be at least 96 bytes long.
    if (file.size() < (number + 1) * 16) return "(no slot)";
    return std::string(file.begin() + static_cast<std::ptrdiff_t>(number * 16),
                       file.begin() + static_cast<std::ptrdiff_t>(number * 16 + 9));
  }

  TempDataDir dir;
};

TEST_F(WebModule1, InfoAnswersEveryUnmatchedPathWithoutCounting) {
  const std::span<const char> page = InfoPageBytes();
  for (const char* path : {"/info", "", "/", "/xyz", "/index.html", "/text/5", "/TEXT"}) {
    for (const char* method : {"GET", "POST"}) {
      // The query names counter 5 on purpose: the info page has to ignore it, and the check after
      // the loops finds no counter file.
      const TWebResponse response = Handle(path, "5", method);
      EXPECT_EQ(response.StatusCode(), 200) << method << " " << path;
      EXPECT_EQ(response.ContentType(), "text/html; charset=Shift_JIS") << path;
      EXPECT_EQ(response.Content(), std::string(page.begin(), page.end())) << path;
      EXPECT_EQ(response.ContentLength(), static_cast<std::int64_t>(page.size()));
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir.File("cntfile")));
}

TEST_F(WebModule1, TextCountsTheRequestedCounter) {
  struct Step {
    const char* method;
    const char* query;
    const char* body;
  };
  // The steps build on each other, so their order matters. The first one finds no file, creates it
  // and answers zero without counting.
  const Step steps[] = {
      {"GET", "5", "000000000"},  // creates the file, counts nothing
      {"GET", "5", "000000001"},
      {"POST", "5&x=1", "000000002"},
      {"GET", "007", "000000001"},
      {"GET", "12abc", "000000001"},
      {"GET", "4294967301", "000000001"},  // counter 0, not 5
      {"GET", "id=5", "000000002"},
      {"GET", "", "000000003"},
      {"GET", "256", "000000004"},
      {"GET", "-1", "000000005"},
  };
  for (const Step& step : steps) {
    const TWebResponse response = Handle("/text", step.query, step.method);
    EXPECT_EQ(response.StatusCode(), 200);
    EXPECT_EQ(response.ContentType(), "text/html");
    EXPECT_EQ(response.Content(), step.body) << step.method << " /text?" << step.query;
    EXPECT_EQ(response.ContentLength(), 9);
    EXPECT_TRUE(response.CustomHeaders().empty());
  }
  EXPECT_EQ(Slot(5), "000000002");
  EXPECT_EQ(Slot(7), "000000001");
  EXPECT_EQ(Slot(12), "000000001");
  // Five steps end up at counter 0: the saturated number, "id=5", the empty query, 256 and -1.
  // Numbers that have no slot in the file are counted there.
  EXPECT_EQ(Slot(0), "000000005");
  // /text counts without leaving a record in the access log.
  EXPECT_TRUE(LogRecords(dir.Path()).empty());
}

// A store that records what it is asked and answers a set text.
class RecordingStore : public TCounterStore {
 public:
  // One entry per call to the store. Count and Read leave the agent empty, because neither is
  // handed the request.
  struct Call {
    bool logged;
    bool increment;
    std::int32_t number;
    std::string agent;  // of the request a record is made from
  };
  // Keeps a reference to the test's vector, because the store itself is handed over to UseStore.
  // The vector must outlive the time the store is in use.
  explicit RecordingStore(std::vector<Call>& calls) : calls_(calls) {}
  std::string Count(bool increment, std::int32_t number) override {
    calls_.push_back({false, increment, number, ""});
    return "000000123";
  }
  std::string CountAndLog(bool increment, std::int32_t number, const TDateTime&, const TWebRequest& request) override {
    calls_.push_back({true, increment, number, request.UserAgent()});
    return "000000123";
  }
  // Recorded as an unlogged call without increment, which is what the /value case expects.
  std::string Read(std::int32_t number) override {
    calls_.push_back({false, false, number, ""});
    return "000000123";
  }
  std::string Describe() const override { return "recording"; }

 private:
  std::vector<Call>& calls_;
};

TEST_F(WebModule1, EveryCountingActionCountsOnceThroughTheStoreInUse) {
  // /dmy sends this file and would answer 500 without it.
  dir.Write("dummy.png", std::vector<std::uint8_t>{1, 2, 3});
  std::vector<RecordingStore::Call> calls;
  UseStore(std::make_unique<RecordingStore>(calls));
  struct Case {
    const char* path;
    const char* query;
    bool logged;
    std::int32_t number;
    // Defaults to true so that only the /value row has to say otherwise.
    bool increment = true;  // false: read only
  };
  const Case cases[] = {
      {"/text", "5", false, 5}, {"/bmp", "300", false, 300}, {"/png", "-2", true, -2},
      {"/svg", "7", true, 7},   {"/dmy", "9", true, 9},      {"/info", "4", false, -1},
      {"/badge", "8&label=x", true, 8}, {"/value", "6", false, 6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    calls.clear();
    TRequestFields fields = Fields("GET", c.path, c.query);
    fields.user_agent = "agent-of-the-hit";
    TWebResponse response;
    ASSERT_EQ(Application().Serve(fields, response, TWait::For(std::chrono::seconds(10))), TServed::kAnswered);
    EXPECT_EQ(response.StatusCode(), 200);
    // A negative number on an unlogged row marks an action that must not call the store at all,
    // which is /info. The /png row also has a negative number, but it is logged, so its -2 is
    // checked as a real counter number.
    if (c.number < 0 && !c.logged) {
      EXPECT_TRUE(calls.empty());
      continue;
    }
    // Exactly one call: an action that both counted and then read or logged separately would make
    // two.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].logged, c.logged);
    EXPECT_EQ(calls[0].increment, c.increment);
    EXPECT_EQ(calls[0].number, c.number);  // as requested: the store maps it to its counter
    if (c.logged) {
      EXPECT_EQ(calls[0].agent, "agent-of-the-hit");
    }
  }
  EXPECT_EQ(Handle("/text", "5").Content(), "000000123");
  // Takes the recording store out of use before calls, which it refers to, goes out of scope.
  UseStore(nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir.File("cntfile"))) << "the file store counted beside the store in use";
  EXPECT_TRUE(LogRecords(dir.Path()).empty());
}

TEST_F(WebModule1, BeaconMissingIsAnErrorPageAndCountsNothing) {
  Handle("/text", "3");
  const std::vector<std::uint8_t> before = dir.Read("cntfile");
  // 4096 bytes are 256 slots of 16 bytes each.
  ASSERT_EQ(before.size(), 4096u);

  const TWebResponse response = Handle("/dmy", "3");
  EXPECT_EQ(response.StatusCode(), 500);
  EXPECT_EQ(response.ContentType(), "text/html");
  EXPECT_EQ(response.ContentStream(), nullptr);
  EXPECT_NE(response.Content().find("EFOpenError"), std::string::npos) << response.Content();
  // The missing beacon must be noticed before anything is counted or logged, so the file is
  // compared byte for byte.
  EXPECT_EQ(dir.Read("cntfile"), before);
  EXPECT_TRUE(LogRecords(dir.Path()).empty());

  // The instance went back and the next request is served normally.
  EXPECT_EQ(Application().InUse(), 0u);
  // The first request only created the file, so this is the first hit that counts. Had the failed
  // /dmy counted as well, the answer would be 2.
  EXPECT_EQ(Handle("/text", "3").Content(), "000000001");
}

TEST_F(WebModule1, BeaconSendsTheFileUnchangedCountsAndLogs) {
  std::vector<std::uint8_t> beacon;
  // The cast keeps the low eight bits, so the values run through zero and high bytes: i = 37 gives
  // 259, stored as 3. Such data would reveal any handling of the file as text.
  for (int i = 0; i < 300; ++i) beacon.push_back(static_cast<std::uint8_t>(i * 7));
  dir.Write("dummy.png", beacon);
  // Creates the file first, because the request that creates it counts nothing and the beacon's
  // hit has to be number one.
  Handle("/text", "0");

  const TWebResponse response = Handle("/dmy", "300");
  EXPECT_EQ(response.StatusCode(), 200);
  EXPECT_EQ(response.ContentType(), "image/png");
  ASSERT_NE(response.ContentStream(), nullptr);
  EXPECT_EQ(response.ContentLength(), 300);
  EXPECT_EQ(Body(response), std::string(beacon.begin(), beacon.end()));
  EXPECT_EQ(Slot(0), "000000001");  // 300 counts slot 0 ...
  const std::vector<AccessLogRecord> records = LogRecords(dir.Path());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].well_formed);
  EXPECT_EQ(records[0].number, 300);  // ... and logs 300
  EXPECT_EQ(records[0].text, "000000001");
}

TEST_F(WebModule1, ImagesAreWholeFilesFromTheirFirstByte) {
  struct Case {
    const char* path;
    const char* type;
    std::string signature;
    bool logs;
  };
  const Case cases[] = {
      {"/bmp", "image/bmp", "BM", false},
      {"/png", "image/png", "\x89PNG\r\n\x1a\n", true},
      {"/svg", "image/svg+xml", "<svg xmlns=\"http://www.w3.org/2000/svg\"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A new directory for each case, so each picture shows the first count and the log holds only
    // that case's record.
    TempDataDir fresh;
    // This request creates the file, which leaves the picture below as hit number one.
    Handle("/text", "9");
    const TWebResponse response = Handle(c.path, "9");
    EXPECT_EQ(response.StatusCode(), 200);
    EXPECT_EQ(response.ContentType(), c.type);
    ASSERT_NE(response.ContentStream(), nullptr);
    // The stream has to be handed over at its start; one left at the end after being written would
    // send an empty body.
    EXPECT_EQ(response.ContentStream()->Position(), 0);
    const std::int64_t length = response.ContentLength();
    EXPECT_EQ(length, response.ContentStream()->Size());
    const std::string body = Body(response);
    EXPECT_EQ(static_cast<std::int64_t>(body.size()), length);
    EXPECT_TRUE(body.starts_with(c.signature)) << body.substr(0, 8);
    const std::vector<std::uint8_t> file = fresh.Read("cntfile");
    ASSERT_EQ(file.size(), 4096u);
    // Slot 9 begins at byte 144, and its nine digits end before byte 153.
    EXPECT_EQ(std::string(file.begin() + 9 * 16, file.begin() + 9 * 16 + 9), "000000001");

    const std::vector<AccessLogRecord> records = LogRecords(fresh.Path());
    ASSERT_EQ(records.size(), c.logs ? 1u : 0u);
    if (c.logs) {
      EXPECT_TRUE(records[0].well_formed);
      EXPECT_EQ(records[0].number, 9);
      EXPECT_EQ(records[0].text, "000000001");
    }
  }
}

TEST_F(WebModule1, OnlyThePngAndSvgAnswersSayNoCache) {
  // The beacon must exist, or /dmy would answer with the 500 page and fail the status check.
  dir.Write("dummy.png", {1, 2, 3});
  const std::pair<const char*, const char*> cases[] = {
      {"/png", "no-cache"},  {"/svg", "no-cache"},  {"/bmp", "(none)"},
      {"/dmy", "(none)"},    {"/text", "(none)"},   {"/info", "(none)"},
  };
  for (const auto& [path, cache_control] : cases) {
    const TWebResponse response = Handle(path, "1");
    EXPECT_EQ(response.StatusCode(), 200) << path;
    EXPECT_EQ(Header(response, "Cache-Control"), cache_control) << path;
  }
}

// /svg and /png are two pictures of one counter: each hit counts it once and
// leaves one record, and the SVG paints exactly the bitmap of the text it
// counted.
TEST_F(WebModule1, SvgCountsAndLogsLikePngAndPaintsTheCountedText) {
  Handle("/text", "4");  // creates the file
  // The /png hit in second place takes count 2, so the three SVG answers show 1, 3 and 4. Both
  // actions draw on the same counter.
  const char* const paths[] = {"/svg", "/png", "/svg", "/svg"};
  std::vector<std::string> svgs;
  for (const char* path : paths) {
    const TWebResponse response = Handle(path, "4");
    EXPECT_EQ(response.StatusCode(), 200) << path;
    if (std::string(path) == "/svg") svgs.push_back(Body(response));
  }
  EXPECT_EQ(Slot(4), "000000004");
  const std::vector<AccessLogRecord> records = LogRecords(dir.Path());
  ASSERT_EQ(records.size(), 4u);
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_TRUE(records[i].well_formed);
    EXPECT_EQ(records[i].number, 4);
    // Eight zeros and one digit make the nine-character text, which holds for fewer than ten hits.
    EXPECT_EQ(records[i].text, "00000000" + std::to_string(i + 1));
  }

  // The answers for 1, 3 and 4 against the strip's glyphs for those texts.
  TBitmap strip;
  // The expected picture is built from the same digit strip resource, so the test compares the SVG
  // with the real glyphs and not with a stored copy.
  strip.LoadFromResourceName(HInstance(), kDigitStripName);
  const char* const texts[] = {"000000001", "000000003", "000000004"};
  ASSERT_EQ(svgs.size(), std::size(texts));
  for (std::size_t i = 0; i < svgs.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    TBitmap bitmap;
    ComposeCounterBitmap(bitmap, strip, texts[i]);
    const testing::Raster painted = testing::Rasterise(testing::XmlReader::Parse(svgs[i]));
    // Nine digits across 144 pixels are 16 pixels each.
    ASSERT_EQ(painted.width, 144);
    ASSERT_EQ(painted.height, 18);
    int wrong = 0;
    for (int y = 0; y < 18; ++y) {
      for (int x = 0; x < 144; ++x) {
        // The scan line holds palette indexes, so the colour has to be looked up in the table.
        const std::uint32_t entry = bitmap.ColorTable()[bitmap.GetScanLine(y)[x]];
        const auto grey = static_cast<std::int32_t>(entry & 0xFF);
        // A grey repeats one byte in all three channels: 0x80 becomes 0x808080. That makes the
        // comparison below independent of the order in which the channels are stored.
        ASSERT_EQ(entry, static_cast<std::uint32_t>(grey * 0x010101)) << "the strip's colours are greys";
        // Wrong pixels are counted and reported once, rather than with up to 2592 separate
        // failures for each picture.
        wrong += painted.At(x, y) == grey * 0x010101 ? 0 : 1;
      }
    }
    EXPECT_EQ(wrong, 0);
  }
  // Different counts must give different pictures; an SVG that never changed would fail here.
  EXPECT_NE(svgs[0], svgs[1]);
}

// /badge is one more picture of the counter: it counts and logs as /svg
// does, and shows the count it counted without the zeros.
TEST_F(WebModule1, BadgeCountsAndLogsLikeSvgAndShowsTheCount) {
  Handle("/text", "6");  // creates the file
  // The request above created the file without counting, so the first badge already shows 1.
  for (int hit = 1; hit <= 3; ++hit) {
    const TWebResponse response = Handle("/badge", "6&label=views&color=ff8800");
    EXPECT_EQ(response.StatusCode(), 200);
    EXPECT_EQ(response.ContentType(), "image/svg+xml");
    EXPECT_EQ(Header(response, "Cache-Control"), "no-cache");
    const std::string body = Body(response);
    // The badge shows the plain number, while the slot and the log keep the nine-digit form
    // checked below.
    EXPECT_NE(body.find("<title>views: " + std::to_string(hit) + "</title>"), std::string::npos) << body;
    EXPECT_NE(body.find("fill=\"#ff8800\""), std::string::npos);
  }
  EXPECT_EQ(Slot(6), "000000003");
  const std::vector<AccessLogRecord> records = LogRecords(dir.Path());
  ASSERT_EQ(records.size(), 3u);
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_TRUE(records[i].well_formed);
    EXPECT_EQ(records[i].number, 6);
    EXPECT_EQ(records[i].text, "00000000" + std::to_string(i + 1));
  }
}

// /value reads the counter and leaves every byte of the data directory as
// it was: a slot in no standard form, a missing file, no log.
TEST_F(WebModule1, ValueReadsWithoutWritingAnything) {
  // Missing: read as zero and not made.
  TWebResponse missing = Handle("/value", "3");
  EXPECT_EQ(missing.Content(), "{\"counter\":3,\"value\":0}");
  EXPECT_FALSE(std::filesystem::exists(dir.File("cntfile")));

  // All slots start as zero bytes, and such a slot reads as 0, which the query "9" checks.
  std::vector<std::uint8_t> image(4096, 0);
  // Copies the text to the start of its 16-byte slot and leaves the rest of the slot as it was.
  const auto put = [&](std::size_t slot, const std::string& text) {
    std::copy(text.begin(), text.end(), image.begin() + static_cast<std::ptrdiff_t>(slot * 16));
  };
  // Counter 0 gets a value of its own, so that the queries 300, -1 and the empty one visibly fall
  // back to it.
  put(0, "000000017");
  put(3, "42 and more");       // atol's reading, not rewritten
  put(4, "000000009\0xyzxyz");  // bytes past the NUL stay
  // Twelve nines are more than nine digits can show, so the answer is held at 999999999.
  put(5, "999999999999");
  dir.Write("cntfile", image);
  struct Case {
    const char* query;
    const char* json;
  };
  const Case cases[] = {
      {"3", "{\"counter\":3,\"value\":42}"},   {"4", "{\"counter\":4,\"value\":9}"},
      {"5", "{\"counter\":5,\"value\":999999999}"}, {"9", "{\"counter\":9,\"value\":0}"},
      {"300", "{\"counter\":0,\"value\":17}"}, {"-1", "{\"counter\":0,\"value\":17}"},
      {"", "{\"counter\":0,\"value\":17}"},    {"3&label=x", "{\"counter\":3,\"value\":42}"},
  };
  for (const Case& c : cases) {
    // The method makes no difference to the answer's content. All 24 requests run against the same
    // file, so a write by any one of them would show in the final comparison.
    for (const char* method : {"GET", "HEAD", "POST"}) {
      SCOPED_TRACE(std::string(method) + " /value?" + c.query);
      const TWebResponse response = Handle("/value", c.query, method);
      EXPECT_EQ(response.StatusCode(), 200);
      EXPECT_EQ(response.ContentType(), "application/json");
      EXPECT_EQ(Header(response, "Cache-Control"), "no-store");
      EXPECT_EQ(response.Content(), c.json);
    }
  }
  // Compares the whole file, so even rewriting slot 3 in the standard form, with its value
  // unchanged, would fail.
  EXPECT_EQ(dir.Read("cntfile"), image);
  EXPECT_TRUE(LogRecords(dir.Path()).empty());
}

}  // namespace
}  // namespace tolvexap
