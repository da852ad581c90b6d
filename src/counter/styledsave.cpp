// The encoders of a styled answer: PNG indexed where it fits, BMP by hand,
// SVG as rectangles or embedded glyph images.
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <unordered_map>
#include <string>
#include <vector>

#include "classlib/dibformat.h"
#include "classlib/streams.h"
#include "counter/counterfile.h"
#include "counter/digitstyle.h"
#include "counter/styledpng.h"

namespace tolvexap {
namespace {

constexpr int kCells = static_cast<int>(kCounterTextLength);
constexpr std::size_t kMaxPaletteColours = 256;
constexpr std::uint8_t kOpaque = 255;

std::uint32_t PackRgba(const std::uint8_t* p) {
  // Every fully clear pixel is the same clear colour: one palette entry.
  if (p[3] == 0) return 0;
  // Red lands in the top byte and alpha in the lowest: opaque red packs to 0xFF0000FF. A pixel
  // that shows at all has a nonzero alpha, so 0 stands for clear alone, which GlyphRects relies
  // on.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

bool Writes(TStream& stream, const void* data, std::size_t size) {
  const auto count = static_cast<std::int64_t>(size);
  // A short write counts as a failure.
  return stream.Write(data, count) == count;
}

// The image as indices into at most 256 colours, in the order first seen;
// false when it has more.
bool Index(const TRgbaImage& image, std::vector<std::uint32_t>& palette, std::vector<std::uint8_t>& indices) {
  std::unordered_map<std::uint32_t, std::uint8_t> index_of;
  index_of.reserve(2 * kMaxPaletteColours);
  const std::size_t pixels = image.rgba.size() / 4;
  indices.resize(pixels);
  std::uint32_t last = 0;
  std::uint8_t last_index = 0;
  // `last` starts as 0, which is also the clear colour. Without this flag an image that begins
  // with a clear pixel would use index 0 before any palette entry existed.
  bool have_last = false;
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint32_t colour = PackRgba(image.rgba.data() + 4 * i);
    // Runs of one colour are the common case.
    if (!have_last || colour != last) {
      // The 256th colour gets index 255. For a 257th the cast wraps to 0, but the size check below
      // returns before that index is used.
      const auto [at, added] = index_of.try_emplace(colour, static_cast<std::uint8_t>(palette.size()));
      if (added) {
        if (palette.size() == kMaxPaletteColours) return false;
        palette.push_back(colour);
      }
      last = colour;
      last_index = at->second;
      have_last = true;
    }
    indices[i] = last_index;
  }
  return true;
}

// Entries with any transparency first, so that tRNS stops after them.
int SaveIndexed(const TRgbaImage& image, const std::vector<std::uint32_t>& seen, std::vector<std::uint8_t>& indices,
                TStream& stream) {
  // `order` lists old indices by new position and `moved_to` is its inverse. With seen = opaque A,
  // opaque B, clear, `order` is 2, 0, 1 and `moved_to` is 1, 2, 0: the clear colour becomes entry
  // 0 and `alpha` holds one value.
  std::vector<std::uint8_t> order(seen.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint8_t>(i);
  std::stable_partition(order.begin(), order.end(), [&seen](std::uint8_t i) { return (seen[i] & 0xFFu) != kOpaque; });
  std::uint8_t moved_to[kMaxPaletteColours] = {};
  TPngPlan plan;
  for (std::size_t i = 0; i < order.size(); ++i) {
    moved_to[order[i]] = static_cast<std::uint8_t>(i);
    const std::uint32_t colour = seen[order[i]];
    plan.palette.push_back({static_cast<png_byte>(colour >> 24), static_cast<png_byte>(colour >> 16),
                            static_cast<png_byte>(colour >> 8)});
    // The partition put these entries first, so alpha[i] belongs to palette[i] without gaps.
    if ((colour & 0xFFu) != kOpaque) plan.alpha.push_back(static_cast<png_byte>(colour));
  }
  // The pixels must follow the palette's new order. They are rewritten in place, and the plan only
  // points at them, so `indices` has to stay alive until the write returns.
  for (std::uint8_t& index : indices) index = moved_to[index];
  const std::size_t entries = seen.size();
  plan.width = static_cast<png_uint_32>(image.width);
  plan.height = static_cast<png_uint_32>(image.height);
  plan.colour_type = PNG_COLOR_TYPE_PALETTE;
  // The smallest depth that holds every index: 2 colours take 1 bit, 3 take 2, 5 take 4 and 17
  // take 8. The stride below stays one byte per pixel whatever the depth.
  plan.bit_depth = entries <= 2 ? 1 : entries <= 4 ? 2 : entries <= 16 ? 4 : 8;
  plan.pixels = indices.data();
  plan.stride = static_cast<std::size_t>(image.width);
  return WritePlannedPng(plan, stream);
}

// Takes images with too many colours for a palette. With any transparency the RGBA samples are
// written straight from the image; otherwise the alpha bytes are dropped first, which saves a
// quarter of the raw data.
int SaveDirect(const TRgbaImage& image, bool clear_anywhere, TStream& stream) {
  TPngPlan plan;
  plan.width = static_cast<png_uint_32>(image.width);
  plan.height = static_cast<png_uint_32>(image.height);
  if (clear_anywhere) {
    plan.colour_type = PNG_COLOR_TYPE_RGB_ALPHA;
    plan.pixels = image.rgba.data();
    plan.stride = static_cast<std::size_t>(image.width) * 4;
    return WritePlannedPng(plan, stream);
  }
  std::vector<std::uint8_t> rgb;
  rgb.reserve(image.rgba.size() / 4 * 3);
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) rgb.insert(rgb.end(), &image.rgba[i], &image.rgba[i] + 3);
  plan.colour_type = PNG_COLOR_TYPE_RGB;
  plan.pixels = rgb.data();
  plan.stride = static_cast<std::size_t>(image.width) * 3;
  return WritePlannedPng(plan, stream);
}

// Over white, rounded: a clear pixel is white, an opaque one itself.
std::uint8_t OverWhite(std::uint8_t colour, std::uint8_t alpha) {
  // Adding 127 before the division rounds to nearest: colour 101 at alpha 128 gives 45313 / 255 =
  // 177.7 and answers 178. The arithmetic is done in int, so the products do not overflow a byte.
  return static_cast<std::uint8_t>((colour * alpha + 255 * (255 - alpha) + 127) / 255);
}

std::string HexColour(const std::uint8_t* p) {
  // Exactly "#", six hex digits and the NUL.
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", p[0], p[1], p[2]);
  return text;
}

std::string Opacity(std::uint8_t alpha) {
  char text[16];
  // Four significant digits, trailing zeros dropped: alpha 128 gives "0.502".
  std::snprintf(text, sizeof text, "%.4g", alpha / 255.0);
  return text;
}

// One glyph as rectangles: runs of one colour along each row; a run that
// repeats the one above (same start, length, colour) lengthens it.
std::string GlyphRects(const TRgbaImage& glyphs, int glyph) {
  struct Rect {
    int x, y, width, height;
    std::uint32_t colour;
    const std::uint8_t* pixel;
  };
  const int cell = glyphs.width / kStyleGlyphs;
  const int left = glyph * cell;
  std::vector<Rect> rects;
  // Maps a run's start column to its rectangle's index in `rects`. Indices are kept rather than
  // pointers because push_back may move the elements.
  std::map<int, std::size_t> open_above;
  for (int y = 0; y < glyphs.height; ++y) {
    std::map<int, std::size_t> open_here;
    for (int x = 0; x < cell;) {
      const std::uint32_t colour = PackRgba(glyphs.Pixel(left + x, y));
      int end = x + 1;
      while (end < cell && PackRgba(glyphs.Pixel(left + end, y)) == colour) ++end;
      // Clear runs produce no rectangle and are not recorded, so a clear gap also ends the
      // rectangle above it.
      if (colour != 0) {
        const auto above = open_above.find(x);
        if (above != open_above.end() && rects[above->second].width == end - x &&
            rects[above->second].colour == colour) {
          ++rects[above->second].height;
          open_here[x] = above->second;
        } else {
          open_here[x] = rects.size();
          rects.push_back({x, y, end - x, 1, colour, glyphs.Pixel(left + x, y)});
        }
      }
      x = end;
    }
    // Only runs of the row just finished can grow. A run at x 2, 3 wide, on rows 0 and 1 becomes
    // one rectangle of height 2; the same run on rows 0 and 2 only becomes two.
    open_above = std::move(open_here);
  }
  std::string out;
  for (const Rect& r : rects) {
    out += "<rect x=\"" + std::to_string(r.x) + "\" y=\"" + std::to_string(r.y) + "\" width=\"" +
           std::to_string(r.width) + "\" height=\"" + std::to_string(r.height) + "\" fill=\"" + HexColour(r.pixel) +
           "\"";
    if (r.pixel[3] != kOpaque) out += " fill-opacity=\"" + Opacity(r.pixel[3]) + "\"";
    out += "/>";
  }
  return out;
}

std::string Base64(const std::uint8_t* data, std::size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < size; i += 3) {
    const std::uint32_t b0 = data[i];
    // Bytes past the end count as zero bits and their characters become "=": the single byte 0x4D
    // encodes as "TQ==".
    const std::uint32_t b1 = i + 1 < size ? data[i + 1] : 0;
    const std::uint32_t b2 = i + 2 < size ? data[i + 2] : 0;
    const std::uint32_t triple = (b0 << 16) | (b1 << 8) | b2;
    out += kAlphabet[(triple >> 18) & 63];
    out += kAlphabet[(triple >> 12) & 63];
    out += i + 1 < size ? kAlphabet[(triple >> 6) & 63] : '=';
    out += i + 2 < size ? kAlphabet[triple & 63] : '=';
  }
  return out;
}

// One glyph as an embedded PNG; empty when it cannot be encoded.
std::string GlyphImage(const TRgbaImage& glyphs, int glyph, const std::string& id) {
  const int cell = glyphs.width / kStyleGlyphs;
  TRgbaImage one;
  one.width = cell;
  one.height = glyphs.height;
  for (int y = 0; y < glyphs.height; ++y) {
    // The glyphs lie side by side in one wide image, so each row of the cell is copied out
    // separately to give an image with rows only `cell` pixels long.
    const std::uint8_t* row = glyphs.Pixel(glyph * cell, y);
    one.rgba.insert(one.rgba.end(), row, row + static_cast<std::size_t>(cell) * 4);
  }
  TMemoryStream png;
  if (SaveStyledPng(one, png) != 0) return "";
  return "<image id=\"" + id + "\" width=\"" + std::to_string(cell) + "\" height=\"" + std::to_string(glyphs.height) +
         "\" image-rendering=\"pixelated\" href=\"data:image/png;base64," + Base64(png.Memory(), png.MemorySize()) +
         "\"/>";
}

}  // namespace

// Tries the palette form first and falls back to direct samples when Index gives up; its partly
// filled vectors are then ignored. Exceptions become -1, and the stream may by then already hold
// part of the PNG.
int SaveStyledPng(const TRgbaImage& image, TStream& stream) {
  if (image.width <= 0 || image.height <= 0) return -1;
  try {
    std::vector<std::uint32_t> palette;
    std::vector<std::uint8_t> indices;
    if (Index(image, palette, indices)) return SaveIndexed(image, palette, indices, stream);
    bool clear_anywhere = false;
    for (std::size_t i = 3; i < image.rgba.size() && !clear_anywhere; i += 4) clear_anywhere = image.rgba[i] != kOpaque;
    return SaveDirect(image, clear_anywhere, stream);
  } catch (...) {
    return -1;
  }
}

int SaveStyledBmp(const TRgbaImage& image, TStream& stream) {
  if (image.width <= 0 || image.height <= 0) return -1;
  try {
    const std::size_t width = static_cast<std::size_t>(image.width);
    const std::size_t height = static_cast<std::size_t>(image.height);
    // BMP rows are padded to a multiple of four bytes: 5 pixels need 15 bytes and take 16. The
    // buffer starts zeroed, so the padding needs no separate write.
    const std::size_t row_size = (width * 3 + 3) / 4 * 4;
    constexpr std::size_t kPixelOffset = dib::kFileHeaderSize + dib::kInfoHeaderSize;
    static_assert(kPixelOffset == 54, "24-bit: no colour table");
    std::vector<std::uint8_t> file(kPixelOffset + row_size * height, 0);
    const std::span<std::uint8_t> out(file);
    out[dib::kSignatureAt] = 'B';
    out[dib::kSignatureAt + 1] = 'M';
    dib::StoreU32(out, dib::kFileSizeAt, static_cast<std::uint32_t>(file.size()));
    dib::StoreU32(out, dib::kPixelOffsetAt, static_cast<std::uint32_t>(kPixelOffset));
    dib::WriteInfoHeader(out.subspan<dib::kFileHeaderSize, dib::kInfoHeaderSize>(),
                         {.width = image.width,
                          .height = image.height,
                          .bit_count = 24,
                          .image_size = static_cast<std::uint32_t>(row_size * height)});
    // Bottom row first, blue, green, red.
    for (std::size_t y = 0; y < height; ++y) {
      // Image row 0 goes to the last row of the file: with height 3 it is stored as row 2.
      std::uint8_t* row = file.data() + kPixelOffset + (height - 1 - y) * row_size;
      for (std::size_t x = 0; x < width; ++x) {
        const std::uint8_t* p = image.Pixel(static_cast<int>(x), static_cast<int>(y));
        row[3 * x] = OverWhite(p[2], p[3]);
        row[3 * x + 1] = OverWhite(p[1], p[3]);
        row[3 * x + 2] = OverWhite(p[0], p[3]);
      }
    }
    return Writes(stream, file.data(), file.size()) ? 0 : -1;
  } catch (...) {
    return -1;
  }
}

// Builds both forms under the same id, so a reference works with either, and keeps the shorter
// text. A failed PNG encoding or a tie leaves the rectangles.
std::string SvgGlyphDefinition(const TRgbaImage& glyphs, int glyph) {
  const std::string id = "g" + std::to_string(glyph);
  const std::string rects = "<g id=\"" + id + "\">" + GlyphRects(glyphs, glyph) + "</g>";
  const std::string image = GlyphImage(glyphs, glyph, id);
  return !image.empty() && image.size() < rects.size() ? image : rects;
}

// Writes the definitions straight into `svg` and gathers the placements in `uses`, so that the
// defs element is closed before the first placement. The ids referred to here must match those
// inside style.svg_glyphs, "g0" for digit 0 and so on.
int SaveStyledSvg(const TDigitStyle& style, const std::string& text, TStream& stream) {
  const TRgbaImage& glyphs = *style.glyphs;
  // At least one pixel per glyph, so that `cell` cannot become 0.
  if (glyphs.width < kStyleGlyphs || glyphs.height <= 0) return -1;
  try {
    const int cell = glyphs.width / kStyleGlyphs;
    const std::string w = std::to_string(kCells * cell);
    const std::string h = std::to_string(glyphs.height);
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + w + "\" height=\"" + h +
                      "\" viewBox=\"0 0 " + w + " " + h + "\" shape-rendering=\"crispEdges\">\n<defs>\n";
    // Each glyph the text shows, once; cells place it.
    std::string uses;
    bool defined[kStyleGlyphs] = {};
    for (int i = 0; i < kCells; ++i) {
      const std::size_t position = static_cast<std::size_t>(i);
      // The picture has kCells digits whatever the text: missing places and characters that are
      // not digits show 0, and extra characters are ignored. "12a" draws 1, 2 and then zeros.
      const char c = position < text.size() ? text[position] : '0';
      const int glyph = c >= '0' && c <= '9' ? c - '0' : 0;
      const std::string id = "g" + std::to_string(glyph);
      // Repeated digits share one definition, since an id may occur only once in a document.
      if (!defined[glyph]) {
        svg += style.svg_glyphs[static_cast<std::size_t>(glyph)] + "\n";
        defined[glyph] = true;
      }
      // Cells are placed by position, not by digit: with cells 15 wide the third digit starts at x
      // 30.
      uses += "<use href=\"#" + id + "\" x=\"" + std::to_string(i * cell) + "\"/>\n";
    }
    svg += "</defs>\n" + uses + "</svg>\n";
    return Writes(stream, svg.data(), svg.size()) ? 0 : -1;
  } catch (...) {
    return -1;
  }
}

}  // namespace tolvexap
