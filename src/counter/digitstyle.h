// Digit styles: `style=NAME` in the query picks the glyphs of
// styles/NAME.png in the data directory (or the shared styles directory
// beside the packages) instead of the built-in strip. A style is one PNG,
// glyphs 0 to 9 left to right, each a tenth of its width.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvexap {

class TStream;
class TWebRequest;

inline constexpr std::string_view kStyleField = "style=";
inline constexpr const char* kStylesDirectoryName = "styles";
inline constexpr std::string_view kStyleFileSuffix = ".png";
inline constexpr std::size_t kMaxStyleNameLength = 32;
// Beyond these a style is refused before its pixels are decoded.
inline constexpr std::uint32_t kMaxStyleWidth = 2048;
inline constexpr std::uint32_t kMaxStyleHeight = 256;
inline constexpr std::size_t kMaxStyleFileSize = 1024 * 1024;
inline constexpr int kStyleGlyphs = 10;

// Pixels as libpng's simplified API gives them: red, green, blue, alpha,
// not premultiplied, top row first, no padding.
struct TRgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;

  const std::uint8_t* Pixel(int x, int y) const {
    return rgba.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4;
  }
};

// 1 to 32 of a-z 0-9 _ -: a name that can only ever be one file name.
bool IsStyleName(std::string_view name);

// The value of the first `style=` field after the counter number, as sent
// (no percent-decoding); nullopt when there is none.
std::optional<std::string_view> RequestedStyleName(const TWebRequest& request);

// A style file's bytes decoded, or why not, in a few words.
struct TStyleDecoding {
  std::shared_ptr<const TRgbaImage> glyphs;  // null when refused
  std::string refusal;
};
// Refuses anything but a PNG whose header says at most 2048 x 256 pixels
// and a width of ten equal glyphs, before any pixel is decoded.
TStyleDecoding DecodeStylePng(std::span<const std::uint8_t> bytes);

// A loaded style: its glyphs, and each glyph's SVG definition made once
// for all the answers drawn in it.
struct TDigitStyle {
  std::shared_ptr<const TRgbaImage> glyphs;
  std::array<std::string, kStyleGlyphs> svg_glyphs;
};
// REQUIRES: glyphs is a decoding's, ten glyphs wide.
std::shared_ptr<const TDigitStyle> MakeDigitStyle(std::shared_ptr<const TRgbaImage> glyphs);
// One glyph for an SVG answer, named "g<digit>": the shorter of its
// rectangles and an embedded PNG of it.
std::string SvgGlyphDefinition(const TRgbaImage& glyphs, int glyph);

// Where a style is looked for: the data directory's styles/, then this one
// (compiled in), which the packages fill.
std::string SharedStylesDirectory();
// Replaces it; "" looks in the data directory only. The seam for tests.
// REQUIRES: no request is in progress.
void SetSharedStylesDirectory(std::string directory);

// The glyphs of the named style, loaded once and read again when its file
// changes; null for the built-in strip, having said why in the error log
// once for that file. Thread-safe.
std::shared_ptr<const TDigitStyle> FindStyle(std::string_view name);

// The nine characters of text drawn with the glyphs: cell i is glyph
// (text[i] - '0'), glyph 0 for anything else, as the built-in strip draws.
TRgbaImage ComposeStyled(const TRgbaImage& glyphs, const std::string& text);

enum class TStyledFormat { kPng, kBmp, kSvg };

// The answers' encodings of a composed image: 0 when written, -1 otherwise.
// PNG: indexed at the fewest bits where 256 colours are enough, else RGB or
// RGBA; BMP: 24 bits, alpha over white; SVG: per glyph, one rectangle per
// run of equal pixels or the glyph as an embedded PNG, whichever is shorter,
// each glyph written once and placed where text shows it.
int SaveStyledPng(const TRgbaImage& image, TStream& stream);
int SaveStyledBmp(const TRgbaImage& image, TStream& stream);
int SaveStyledSvg(const TDigitStyle& style, const std::string& text, TStream& stream);

// What the image actions call: when the request names a style that loads,
// writes text in it to stream and returns true; otherwise (no style asked,
// a bad name, a style that falls back) writes nothing and returns false.
bool SaveInRequestedStyle(const TWebRequest& request, const std::string& text, TStyledFormat format,
                          TStream& stream);

}  // namespace tolvexap
