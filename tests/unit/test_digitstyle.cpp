// Digit styles through the real application: style files of the test's
// own in each PNG colour type drawn by /png, /bmp and /svg and read back
// pixel by pixel; every refused style or name answers the built-in bytes
// and says why once; a changed file is read again.
#include "counter/digitstyle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "classlib/hostlog.h"
#include "counter/store.h"
#include "hostsetup/binding.h"
#include "support/style_image.h"
#include "support/tempdir.h"
#include "web/webapp.h"
#include "web/webrequest.h"

namespace tolvexap {
namespace {

using testing::DecodeBmp24;
using testing::DecodePng;
using testing::ExpectedCells;
using testing::FirstDifference;
using testing::Rgba;
using testing::StyleKind;
using testing::StyledSvgRaster;
using testing::TempDataDir;

// Answers a set text, so that two answers can be compared byte for byte.
class FixedStore : public TCounterStore {
 public:
  // Keeps a reference to the string rather than a copy, so the string must outlive the store. The
  // fixture passes its own text member, and a test that assigns to text changes what an already
  // installed store answers.
  explicit FixedStore(const std::string& text) : text_(text) {}
  std::string Count(bool, std::int32_t) override { return text_; }
  std::string CountAndLog(bool, std::int32_t, const TDateTime&, const TWebRequest&) override { return text_; }
  std::string Read(std::int32_t) override { return text_; }
  std::string Describe() const override { return "fixed"; }

 private:
  // Being a reference, this reads the fixture's current text at each call. It has no lock, so text
  // must not be assigned while other threads are being answered.
  const std::string& text_;
};

// Collects an answer's body from whichever place holds it: the stream if one is set, read from its
// current position until Read gives zero or less, otherwise the content string. Reading moves the
// stream, so a second call on the same response would not see those bytes again.
std::string Body(const TWebResponse& response) {
  TStream* stream = response.ContentStream();
  if (stream == nullptr) return response.Content();
  std::string body;
  char buffer[4096];
  for (std::int64_t n; (n = stream->Read(buffer, sizeof buffer)) > 0;) body.append(buffer, static_cast<std::size_t>(n));
  return body;
}

// A PNG whose IHDR says width x height, with a one-byte IDAT: what a
// decoder that trusts the header would allocate for.
std::vector<std::uint8_t> PngWithHeader(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // Appends one chunk as PNG lays it out: length, four-letter kind, data, checksum. The length
  // counts the data alone, while the CRC covers kind and data, which is why the two are joined in
  // body first. With correct checksums a refusal has to come from the sizes or the pixel data, not
  // from a damaged chunk.
  auto chunk = [&png](const char* kind, std::vector<std::uint8_t> data) {
    const auto size = static_cast<std::uint32_t>(data.size());
    // Most significant byte first, as PNG stores its integers: a size of 13 goes out as 0, 0, 0,
    // 13.
    for (int s = 24; s >= 0; s -= 8) png.push_back(static_cast<std::uint8_t>(size >> s));
    std::vector<std::uint8_t> body(kind, kind + 4);
    body.insert(body.end(), data.begin(), data.end());
    png.insert(png.end(), body.begin(), body.end());
    const auto crc = static_cast<std::uint32_t>(::crc32(0, body.data(), static_cast<unsigned>(body.size())));
    for (int s = 24; s >= 0; s -= 8) png.push_back(static_cast<std::uint8_t>(crc >> s));
  };
  std::vector<std::uint8_t> ihdr;
  for (const std::uint32_t v : {width, height}) {
    for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<std::uint8_t>(v >> s));
  }
  // Bit depth 8, colour type 6 (RGBA), then compression, filter and interlace methods all 0. With
  // the two four-byte sizes this makes the 13 bytes that IHDR must have.
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  chunk("IHDR", ihdr);
  // The same few bytes whatever width and height say, so a large header has no pixels behind it.
  chunk("IDAT", {0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
  chunk("IEND", {});
  return png;
}

class DigitStyles : public ::testing::Test {
 protected:
  // The members are initialised before this body runs, so kCompiledShared already holds the
  // directory in force before the test's own one replaces it, and text exists before the store
  // takes a reference to it.
  DigitStyles() {
    StartApplication({.data_directory = dir.Path()});
    UseStore(std::make_unique<FixedStore>(text));
    std::filesystem::create_directory(dir.File("styles"));
    // Never the machine's packaged styles.
    SetSharedStylesDirectory(shared.Path().string());
  }
  // Puts back the shared directory saved at construction, since the setting outlives the fixture.
  // The store is dropped here, in the body, because the members are destroyed afterwards and the
  // store still refers to text.
  ~DigitStyles() override {
    SetSharedStylesDirectory(kCompiledShared);
    UseStore(nullptr);
  }

  // Sends one GET through the application in this process, waiting at most ten seconds, and
  // returns the body. Status 200 is expected for refused styles too, since they fall back to the
  // built-in digits. It works on local objects, which lets the threaded test call it from several
  // threads at once.
  std::string Answer(const std::string& path, const std::string& query) {
    TRequestFields fields;
    fields.method = "GET";
    fields.path_info = path;
    fields.query = query;
    fields.remote_addr = "127.0.0.1";
    TWebResponse response;
    EXPECT_EQ(Application().Serve(fields, response, TWait::For(std::chrono::seconds(10))), TServed::kAnswered);
    EXPECT_EQ(response.StatusCode(), 200) << path << "?" << query;
    return Body(response);
  }

  // Joins the name as it stands, with no check of its own, so a name with a slash or dots would
  // lead out of styles/.
  std::filesystem::path StyleFile(const std::string& name) const { return dir.File("styles") / (name + ".png"); }

  // Written beside and renamed into place, as an operator's copy would be.
  void InstallStyle(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    // In the same directory as the final file, so the rename stays within one file system, and
    // without the .png ending under which a style is looked up.
    const std::filesystem::path next = dir.File("styles") / (name + ".next");
    {
      // The inner block closes the stream, and so flushes it, before the rename; otherwise a
      // reader could find a file with bytes still missing.
      std::ofstream out(next, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // Replaces an existing style in one step: a reader opens either the old file or the new one,
    // not a half-written mixture.
    std::filesystem::rename(next, StyleFile(name));
  }

  // What each image action answers in the style, read back, against the
  // glyphs of the counted text.
  void ExpectDrawnIn(const std::string& name, const Rgba& style) {
    // Worked out from the value of text at the time of the call, the same string the store
    // answers, so a test that changes text has to do so before calling this.
    const Rgba cells = ExpectedCells(style, text);
    // The counter number comes first because the first field is not searched for a style.
    const std::string query = "7&style=" + name;
    EXPECT_EQ(FirstDifference(DecodePng(Answer("/png", query)).image, cells), "") << "/png";
    // BMP at 24 bits has no alpha, so the expected pixels are blended over white before comparing.
    // PNG and SVG are compared with their transparency.
    EXPECT_EQ(FirstDifference(DecodeBmp24(Answer("/bmp", query)), testing::OverWhite(cells)), "") << "/bmp";
    EXPECT_EQ(FirstDifference(StyledSvgRaster::Paint(Answer("/svg", query)), cells), "") << "/svg";
  }

  const std::string kCompiledShared = SharedStylesDirectory();
  TempDataDir shared;  // made first: the data directory is the one made last
  TempDataDir dir;
  // Nine digits with a repeated 0, giving seven different glyphs, 0 to 6. Tests assign to it to
  // change the count that is drawn.
  std::string text = "000123456";
};

TEST(StyleName, IsOneToThirtyTwoOfLowerCaseDigitsUnderscoreAndHyphen) {
  // The lengths test both sides of the limit, 32 accepted and 33 refused. The name with a zero
  // byte is built with an explicit length of 3, since a plain literal would end at "a" and pass as
  // valid.
  const std::pair<std::string, bool> cases[] = {
      {"led", true}, {"a", true}, {"x_1-2", true}, {std::string(32, 'z'), true},
      {"", false}, {std::string(33, 'z'), false}, {"Led", false}, {"a.b", false}, {"../x", false},
      {"a/b", false}, {"%6ced", false}, {std::string("a\0b", 3), false}, {"a b", false}, {"..", false},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(IsStyleName(name), valid) << name;
}

TEST(StyleName, IsTheFirstStyleFieldAfterTheCounterNumber) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"7&style=led", "led"},
      {"7&x=1&style=a&style=b", "a"},
      {"style=led", std::nullopt},  // the first field is the counter's
      {"7", std::nullopt},
      {"7&style=", ""},
      {"7&Style=led", std::nullopt},
      {"7&style=%6ced", "%6ced"},  // not decoded, so refused by the name rule
  };
  for (const auto& [query, name] : cases) {
    TRequestFields fields;
    fields.query = query;
    const TWebRequest request(fields);
    const std::optional<std::string_view> got = RequestedStyleName(request);
    // The view is copied into a string so that both sides have one type. A missing field and an
    // empty one stay distinct: "7" gives no name, while "7&style=" gives an empty name, which is
    // then refused as a style name.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, name) << query;
  }
}

TEST_F(DigitStyles, EveryColourTypeIsDrawnPixelForPixelByAllThreeImages) {
  struct Case {
    StyleKind kind;
    int cell;
    int height;
  };
  const Case cases[] = {
      {StyleKind::kGrey, 7, 9},    {StyleKind::kGreyAlpha, 6, 11}, {StyleKind::kRgb, 12, 20},
      {StyleKind::kRgba, 13, 17},  {StyleKind::kPalette, 5, 8},    {StyleKind::kRgba, 1, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new name for each case, so no case can be answered from the file of an earlier one.
    const std::string name = "kind" + std::to_string(n++);
    SCOPED_TRACE(name);
    const Rgba style = testing::DrawStyle(c.kind, c.cell, c.height);
    InstallStyle(name, testing::EncodeStyle(style, c.kind));
    // Two counts are needed to show all ten glyphs: 000123456 leaves out 7, 8 and 9, and 987654321
    // leaves out 0.
    for (const char* counted : {"000123456", "987654321"}) {
      text = counted;
      ExpectDrawnIn(name, style);
    }
  }
}

TEST_F(DigitStyles, PngAnswerIsIndexedAtTheFewestBitsTheColoursNeed) {
  struct Case {
    int colours;
    bool clear;
    int colour_type;
    int bit_depth;
  };
  // A clear pixel counts as one of the colours, so 4 with clear still fits 2 bits and 17 with
  // clear needs 8. Up to 256 colours the answer has colour type 3, a palette; the 257th forces
  // type 2 (RGB), or type 6 (RGBA) when a pixel is clear.
  const Case cases[] = {
      {2, false, 3, 1}, {4, true, 3, 2}, {16, false, 3, 4}, {17, true, 3, 8}, {256, false, 3, 8},
      {257, false, 2, 8}, {257, true, 6, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.colours) + (c.clear ? " with clear" : " opaque"));
    // One pixel per glyph, tall enough for all the colours in glyphs 0 to
    // 8, which 012345678 shows; glyph 9 repeats colour 0.
    Rgba style{10, (c.colours + 8) / 9, {}};
    // The height is the colour count divided by nine, rounded up: 17 colours give 25 / 9 = 2 rows,
    // and 257 give 265 / 9 = 29 rows, with room for 261. Each pixel takes four bytes.
    style.pixels.assign(static_cast<std::size_t>(style.width * style.height) * 4, 0);
    for (int i = 0; i < style.width * style.height; ++i) {
      const int x = i % 10;
      const int y = i / 10;
      // Places left over after the last colour repeat it: with 17 colours in 2 rows there are 18
      // places, and index 17 is lowered to 16. Glyph 9 is not in the count shown, so a colour
      // found only there would be missing from the answer.
      const int colour = x == 9 ? 0 : std::min(y * 9 + x, c.colours - 1);
      std::uint8_t* p = style.At(x, y);
      // The number is spread over red and green because one byte holds only 256 values: colour 256
      // becomes red 0, green 1, and so differs from colour 0.
      p[0] = static_cast<std::uint8_t>(colour);
      p[1] = static_cast<std::uint8_t>(colour >> 8);
      p[2] = 7;
      p[3] = 255;
      // Clear takes the place of colour 0 instead of being added to it, which keeps the total at
      // c.colours.
      if (c.clear && colour == 0) p[0] = p[1] = p[2] = p[3] = 0;
    }
    // The suffix separates the two cases with 257 colours, which would otherwise share a file.
    const std::string name = "depth" + std::to_string(c.colours) + (c.clear ? "c" : "o");
    InstallStyle(name, testing::EncodeStyle(style, StyleKind::kRgba));
    text = "012345678";
    const testing::DecodedPng answer = DecodePng(Answer("/png", "1&style=" + name));
    EXPECT_EQ(answer.colour_type, c.colour_type);
    EXPECT_EQ(answer.bit_depth, c.bit_depth);
    EXPECT_EQ(FirstDifference(answer.image, ExpectedCells(style, text)), "");
  }
}

TEST_F(DigitStyles, SvgTakesRectanglesOrAnEmbeddedImageWhicheverIsShorter) {
  // Two flat colours: a few rectangles. A pixel noise of colours: an image.
  Rgba flat = testing::DrawStyle(StyleKind::kGrey, 8, 8);
  // i counts bytes, four to a pixel, so 64 bytes are two cells of 8 pixels: the first is black,
  // the second grey 200. A row of 80 pixels is 320 bytes, five whole periods, so every row starts
  // alike and each glyph is one flat colour.
  for (std::size_t i = 0; i < flat.pixels.size(); i += 4) flat.pixels[i] = flat.pixels[i + 1] = flat.pixels[i + 2] = i % 64 < 32 ? 0 : 200;
  InstallStyle("flat", testing::EncodeStyle(flat, StyleKind::kGrey));
  const Rgba noisy = testing::DrawStyle(StyleKind::kRgba, 12, 16);
  InstallStyle("noisy", testing::EncodeStyle(noisy, StyleKind::kRgba));

  const std::string flat_svg = Answer("/svg", "1&style=flat");
  EXPECT_EQ(flat_svg.find("<image"), std::string::npos);
  EXPECT_NE(flat_svg.find("<rect"), std::string::npos);
  const std::string noisy_svg = Answer("/svg", "1&style=noisy");
  EXPECT_NE(noisy_svg.find("<image"), std::string::npos);
  EXPECT_EQ(noisy_svg.find("<rect"), std::string::npos);
  // Each glyph once: 000123456 defines seven.
  std::size_t definitions = 0;
  for (std::size_t at = 0; (at = noisy_svg.find("<image", at)) != std::string::npos; ++at) ++definitions;
  EXPECT_EQ(definitions, 7u);
  // The checks above show which form was chosen; these show that both forms still paint the right
  // pixels.
  ExpectDrawnIn("flat", flat);
  ExpectDrawnIn("noisy", noisy);
}

// Every way a style can fail: the built-in answer byte for byte, and one
// line in the error log for all the hits, naming the style and the reason.
TEST_F(DigitStyles, RefusedStylesAnswerTheBuiltInStripAndSayWhyOnce) {
  const Rgba good = testing::DrawStyle(StyleKind::kRgba, 6, 8);
  const std::vector<std::uint8_t> good_png = testing::EncodeStyle(good, StyleKind::kRgba);
  // A good style outside styles/, where a name that climbed out would land.
  dir.Write("outside.png", good_png);
  // A good style that several refused names come close to: the link points at it, "Target" differs
  // in case, and "target" followed by a zero byte would reach it if the name were cut there.
  // Drawing it for any of them would show as a difference from the built-in answer.
  InstallStyle("target", good_png);

  struct Case {
    std::string name;  // as sent
    // Puts something at the style's path before the hits; null when nothing is to be created.
    std::function<void(const std::filesystem::path&)> make;
    // A piece of the expected log line, not the whole of it.
    std::string reason;
  };
  auto write = [](std::vector<std::uint8_t> bytes) {
    // Captures the bytes by value, because the returned function runs later, in the loop over the
    // cases, when the parameter of write is gone.
    return [bytes](const std::filesystem::path& path) {
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
  };
  std::vector<std::uint8_t> truncated(good_png.begin(), good_png.begin() + static_cast<std::ptrdiff_t>(good_png.size() / 2));
  // The chunk after IHDR says it is 2 GiB long: libpng would allocate that.
  std::vector<std::uint8_t> long_chunk = good_png;
  // Offset 33 follows the 8 bytes of signature and the 25 of the IHDR chunk (4 length, 4 kind, 13
  // data, 4 checksum). The four length bytes become 0x7FFFFFFF, or 2147483647.
  long_chunk[33] = 0x7F;
  long_chunk[34] = long_chunk[35] = long_chunk[36] = 0xFF;
  std::vector<std::uint8_t> huge = good_png;
  // One byte over the limit, and still beginning as a good PNG, so that the file's size is the
  // reason given.
  huge.resize(kMaxStyleFileSize + 1, 0);
  const Case cases[] = {
      {"missing", nullptr, "does not exist"},
      {"empty", write({}), "is not a PNG"},
      {"text", write({'h', 'e', 'l', 'l', 'o'}), "is not a PNG"},
      {"truncated", write(truncated), "cut short"},
      {"longchunk", write(long_chunk), "damaged chunk length"},
      {"ninewide", write(PngWithHeader(99, 3)), "not ten glyphs"},
      {"toowide", write(PngWithHeader(2050, 10)), "over the 2048 x 256"},
      {"tootall", write(PngWithHeader(10, 257)), "over the 2048 x 256"},
      {"bomb", write(PngWithHeader(100000, 100000)), "over the 2048 x 256"},
      {"hugeheader", write(PngWithHeader(1u << 30, 1u << 30)), "IHDR"},
      {"huge", write(huge), "over the 1048576"},
      {"symlink", [](const std::filesystem::path& path) {
         // The link leads to a good style in the same directory, so it is refused for being a link
         // and not for what it contains.
         std::filesystem::create_symlink(path.parent_path() / "target.png", path);
       }, "symbolic link"},
      {"fifo", [](const std::filesystem::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "FIFO"},
      {"directory", [](const std::filesystem::path& path) { std::filesystem::create_directory(path); },
       "not a regular file"},
      {"../outside", nullptr, "not a style name"},
      {"..%2foutside", nullptr, "not a style name"},
      {"a/b", nullptr, "not a style name"},
      {"%6ced", nullptr, "not a style name"},
      {std::string("target\0x", 8), nullptr, "not a style name"},
      {"Target", nullptr, "not a style name"},
      {"", nullptr, "not a style name"},
      {std::string(33, 't'), nullptr, "not a style name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.name));
    if (c.make) c.make(StyleFile(c.name));
    // Begun after the file is made and renewed for each case, so the lines counted below belong to
    // this style alone.
    TReportCapture capture;
    for (const char* path : {"/png", "/bmp", "/svg"}) {
      // The same counter without a style. FixedStore gives the same text for each hit, which is
      // what makes the two answers comparable byte for byte.
      const std::string builtin = Answer(path, "3");
      for (int hit = 0; hit < 2; ++hit) EXPECT_EQ(Answer(path, "3&style=" + c.name), builtin) << path;
    }
    const std::vector<std::string> lines = capture.Take();
    // Three paths with two hits each make six refusals but one line. This is an ASSERT because
    // lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("built-in"), std::string::npos) << lines[0];
    // A zero byte in the requested name must not reach the log as it is.
    EXPECT_EQ(lines[0].find('\0'), std::string::npos);
  }
}

TEST_F(DigitStyles, AChangedFileIsReadAgainAndABrokenOneSaidOnce) {
  const Rgba first = testing::DrawStyle(StyleKind::kRgba, 6, 8);
  const Rgba second = testing::DrawStyle(StyleKind::kPalette, 9, 5);
  InstallStyle("swap", testing::EncodeStyle(first, StyleKind::kRgba));
  ExpectDrawnIn("swap", first);
  // Another cell size as well as other colours, so glyphs kept from the first file could not pass
  // for the second.
  InstallStyle("swap", testing::EncodeStyle(second, StyleKind::kPalette));
  ExpectDrawnIn("swap", second);

  TReportCapture capture;
  InstallStyle("swap", {'n', 'o', 'p', 'e'});
  const std::string builtin = Answer("/png", "1");
  for (int hit = 0; hit < 3; ++hit) EXPECT_EQ(Answer("/png", "1&style=swap"), builtin);
  EXPECT_EQ(capture.Take().size(), 1u);

  // Mended: read again, and nothing more to say.
  InstallStyle("swap", testing::EncodeStyle(first, StyleKind::kRgba));
  ExpectDrawnIn("swap", first);
  // The earlier Take has already collected the broken file's line, so this one covers what was
  // logged after the mending.
  EXPECT_TRUE(capture.Take().empty());
}

TEST_F(DigitStyles, ThePackagedStyleIsDrawnUnlessTheDataDirectoryHasOneOfTheName) {
  const Rgba packaged = testing::DrawStyle(StyleKind::kPalette, 5, 7);
  const Rgba own = testing::DrawStyle(StyleKind::kRgba, 8, 6);
  // Packaged styles lie directly in the shared directory, without the styles/ level that the data
  // directory has.
  shared.Write("pkg.png", testing::EncodeStyle(packaged, StyleKind::kPalette));
  ExpectDrawnIn("pkg", packaged);
  InstallStyle("pkg", testing::EncodeStyle(own, StyleKind::kRgba));
  ExpectDrawnIn("pkg", own);
  // Removing the test's own file must bring the packaged style back, so the earlier choice may not
  // be kept for the name.
  std::filesystem::remove(StyleFile("pkg"));
  ExpectDrawnIn("pkg", packaged);

  // Looked for in the data directory only: the packaged one is not found.
  SetSharedStylesDirectory("");
  TReportCapture capture;
  EXPECT_EQ(Answer("/png", "1&style=pkg"), Answer("/png", "1"));
  const std::vector<std::string> lines = capture.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(StyleFile("pkg").string() + " does not exist"), std::string::npos) << lines[0];
}

// Hits from several threads while the file is replaced: every answer is one
// style or the other, whole.
TEST_F(DigitStyles, HitsWhileTheFileIsReplacedSeeOneStyleOrTheOther) {
  // Both have cells of 6 by 8, so an answer mixed from the two would have the right size and be
  // caught by its pixels.
  const Rgba styles[2] = {testing::DrawStyle(StyleKind::kRgba, 6, 8), testing::DrawStyle(StyleKind::kPalette, 6, 8)};
  const std::vector<std::uint8_t> files[2] = {testing::EncodeStyle(styles[0], StyleKind::kRgba),
                                              testing::EncodeStyle(styles[1], StyleKind::kPalette)};
  const Rgba cells[2] = {ExpectedCells(styles[0], text), ExpectedCells(styles[1], text)};
  // In place before the threads start, so no hit finds the file missing and gets the built-in
  // digits, which would count as wrong.
  InstallStyle("flip", files[0]);
  std::atomic<int> wrong{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> hitters;
  for (int t = 0; t < 4; ++t) {
    hitters.emplace_back([&] {
      for (int hit = 0; hit < 60 && !stop; ++hit) {
        const Rgba got = DecodePng(Answer("/png", "2&style=flip")).image;
        // Wrong only if it differs from both styles; which of the two a hit sees depends on timing
        // and is left open.
        if (!FirstDifference(got, cells[0]).empty() && !FirstDifference(got, cells[1]).empty()) ++wrong;
      }
    });
  }
  for (int swap = 0; swap < 40; ++swap) {
    InstallStyle("flip", files[swap % 2]);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop = true;
  // The threads use the fixture and the locals above, so they have to end before wrong is read and
  // before any of these are destroyed.
  for (std::thread& t : hitters) t.join();
  EXPECT_EQ(wrong, 0);
}

TEST(StyleDecoding, RefusesBeforeDecodingAndDecodesTheGlyphStrip) {
  const TStyleDecoding bomb = DecodeStylePng(PngWithHeader(100000, 100000));
  EXPECT_EQ(bomb.glyphs, nullptr);
  EXPECT_NE(bomb.refusal.find("over the"), std::string::npos) << bomb.refusal;
  // The largest size PNG allows in a header; multiplied out to a byte count it would overflow 32
  // bits.
  EXPECT_EQ(DecodeStylePng(PngWithHeader(0x7fffffff, 0x7fffffff)).glyphs, nullptr);
  // Zero is divisible by ten, so a test for ten equal glyphs would not by itself refuse it.
  EXPECT_EQ(DecodeStylePng(PngWithHeader(0, 10)).glyphs, nullptr);
  // A header that passes with pixels that are not there.
  const TStyleDecoding hollow = DecodeStylePng(PngWithHeader(2040, 256));
  // 2040 by 256 lies within the 2048 x 256 limit and divides into ten cells of 204, so the refusal
  // has to come from decoding the pixels.
  EXPECT_EQ(hollow.glyphs, nullptr);
  EXPECT_NE(hollow.refusal.find("cannot be decoded"), std::string::npos) << hollow.refusal;

  const Rgba style = testing::DrawStyle(StyleKind::kRgba, 3, 4);
  const TStyleDecoding decoded = DecodeStylePng(testing::EncodeStyle(style, StyleKind::kRgba));
  ASSERT_NE(decoded.glyphs, nullptr) << decoded.refusal;
  EXPECT_EQ(decoded.glyphs->width, 30);
  EXPECT_EQ(decoded.glyphs->height, 4);
  // The decoder keeps the whole strip of ten 3-pixel cells as RGBA, here 30 x 4 x 4 = 480 bytes
  // equal to the pixels drawn.
  EXPECT_EQ(decoded.glyphs->rgba, style.pixels);
}

}  // namespace
}  // namespace tolvexap
