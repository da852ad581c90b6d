// Digit styles over real HTTP on tolvexap-server: a style file of the
// test's own drawn by /png, /bmp and /svg, read back pixel by pixel; a
// refused style answers the built-in bytes and is reported once.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/server_fixture.h"
#include "support/style_image.h"

namespace tolvexap::testing {
namespace {

using namespace std::chrono_literals;

class EmbeddedStylesTest : public ServerTest {
 protected:
  void InstallStyle(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    std::filesystem::create_directories(data_.File("styles"));
    std::ofstream out(data_.File("styles") / (name + ".png"), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  // How many lines of the server's standard error hold text.
  std::size_t ErrorLinesWith(const std::string& text) {
    const std::string errors = server_->Stderr();
    std::size_t count = 0;
    for (std::size_t at = 0; (at = errors.find(text, at)) != std::string::npos; at += text.size()) ++count;
    return count;
  }
};

TEST_F(EmbeddedStylesTest, EachImageIsDrawnInTheStyleAndARefusedOneIsTheBuiltIn) {
  const Rgba style = DrawStyle(StyleKind::kRgba, 9, 13);
  InstallStyle("mine", EncodeStyle(style, StyleKind::kRgba));
  ZeroCounterFile();
  StartServer();
  HttpConnection connection = Connect();

  // Every counter is hit once, so each answer shows 000000001.
  const Rgba cells = ExpectedCells(style, "000000001");
  const HttpResponse png = connection.Get("/png?1&style=mine");
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.Header("Content-Type"), "image/png");
  EXPECT_EQ(FirstDifference(DecodePng(png.body).image, cells), "");
  const HttpResponse bmp = connection.Get("/bmp?2&style=mine");
  EXPECT_EQ(bmp.Header("Content-Type"), "image/bmp");
  EXPECT_EQ(FirstDifference(DecodeBmp24(bmp.body), OverWhite(cells)), "");
  const HttpResponse svg = connection.Get("/svg?3&style=mine");
  EXPECT_EQ(svg.Header("Content-Type"), "image/svg+xml");
  EXPECT_EQ(FirstDifference(StyledSvgRaster::Paint(svg.body), cells), "");

  // Refused: the very bytes of the built-in answer of the same count.
  const std::string builtin = connection.Get("/png?4").body;
  EXPECT_EQ(connection.Get("/png?5&style=absent").body, builtin);
  EXPECT_EQ(connection.Get("/png?6&style=absent").body, builtin);
  EXPECT_EQ(connection.Get("/png?7&style=..%2fcntfile").body, builtin);
  EXPECT_EQ(connection.Get("/png?8&style=../cntfile").body, builtin);
  // The error log is written as the hits go; give it a moment.
  for (int wait = 0; wait < 50 && ErrorLinesWith("style absent:") == 0; ++wait) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ErrorLinesWith("style absent:"), 1u) << server_->Stderr();
  EXPECT_EQ(ErrorLinesWith("not a style name"), 2u) << server_->Stderr();
  EXPECT_EQ(Slots()[8], 1);
}

}  // namespace
}  // namespace tolvexap::testing
