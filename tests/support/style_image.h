// Digit styles for tests: style files of the test's own drawing, in each
// PNG colour type, and the answers read back on their own terms (libpng for
// PNG, a BMP reader by hand, a rasteriser of the SVG's rectangles and
// embedded images), to compare with the glyphs pixel by pixel.
#pragma once

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "unit/svg_raster.h"

namespace tolvexap::testing {

// RGBA, not premultiplied, top row first.
struct Rgba {
  int width = 0;
  int height = 0;
  // Holds width * height * 4 bytes, R, G, B, A for each pixel. Whoever fills in an image by hand
  // must keep this size in step with width and height, since At trusts it.
  std::vector<std::uint8_t> pixels;

  // Points at the four bytes of one pixel, without a range check, so callers must stay inside the
  // image. The casts come before the product so that it is not computed in int. In an image 160
  // wide, pixel (2,1) starts at byte (160 + 2) * 4 = 648.
  const std::uint8_t* At(int x, int y) const {
    return pixels.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4;
  }
  std::uint8_t* At(int x, int y) {
    return pixels.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4;
  }
};

// What kind of pixels a test style has, chosen so that the file's colour
// type can hold them exactly.
enum class StyleKind {
  kGrey,         // opaque greys: colour type 0
  kGreyAlpha,    // greys with alpha: 4
  kRgb,          // opaque, over 256 colours: 2
  kRgba,         // alpha, over 256 colours: 6
  kPalette,      // under 256 colours with alpha: 3 with tRNS
};

// Ten glyphs of cell x height pixels whose every pixel tells glyph, column
// and row apart, with clear and half-clear pixels where the kind has alpha.
inline Rgba DrawStyle(StyleKind kind, int cell, int height) {
  Rgba style{cell * 10, height, std::vector<std::uint8_t>(static_cast<std::size_t>(cell) * 10 * static_cast<std::size_t>(height) * 4)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < style.width; ++x) {
      const int glyph = x / cell;
      const int column = x % cell;
      std::uint8_t* p = style.At(x, y);
      // The steps 25, 7 and 3 shift the level with glyph, column and row, and the sum wraps at
      // 256. Glyph 2, column 3, row 4 gives 50 + 21 + 12 = 83.
      const auto level = static_cast<std::uint8_t>((glyph * 25 + column * 7 + y * 3) % 256);
      bool grey = kind == StyleKind::kGrey || kind == StyleKind::kGreyAlpha;
      if (kind == StyleKind::kPalette) {
        // Few colours: glyph and a stripe.
        p[0] = static_cast<std::uint8_t>(glyph * 20);
        // Three stripe values for each of ten glyphs, each either opaque or at the glyph's own
        // half-clear alpha, make at most 60 colours. The one clear colour brings it to 61, well
        // within a 256-entry palette.
        p[1] = static_cast<std::uint8_t>((column % 3) * 100);
        p[2] = static_cast<std::uint8_t>(200 - glyph * 10);
      } else if (grey) {
        // The three channels must be equal, because EncodeStyle stores only the first of them for
        // the grey kinds.
        p[0] = p[1] = p[2] = level;
      } else {
        p[0] = level;
        // Takes x over the whole strip, not the column, so the same column of two glyphs usually
        // differs here as well.
        p[1] = static_cast<std::uint8_t>((x * 13 + y * 29) % 256);
        p[2] = static_cast<std::uint8_t>((glyph * 51 + y * 17) % 256);
      }
      p[3] = 255;
      const bool alpha = kind == StyleKind::kGreyAlpha || kind == StyleKind::kRgba || kind == StyleKind::kPalette;
      // Alpha runs in diagonals with a period of four: remainder 0 is clear, 1 is half-clear, 2
      // and 3 stay opaque. Glyph 1, column 2, row 1 sums to 4 and is clear. The half-clear value
      // goes from 64 for glyph 0 to 136 for glyph 9, so it also tells the glyph.
      if (alpha && (column + y + glyph) % 4 == 0) p[3] = 0;
      if (alpha && (column + y + glyph) % 4 == 1) p[3] = static_cast<std::uint8_t>(64 + glyph * 8);
      // Clear pixels all become 0,0,0,0, which makes them a single palette entry. This has to
      // follow the alpha choice above.
      if (p[3] == 0) p[0] = p[1] = p[2] = 0;
    }
  }
  return style;
}

// libpng's simplified writer, in the colour type the kind asks for.
inline std::vector<std::uint8_t> EncodeStyle(const Rgba& style, StyleKind kind) {
  // libpng's simplified interface wants the structure zeroed and its version set before the first
  // call.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(style.width);
  image.height = static_cast<png_uint_32>(style.height);
  // With this flag libpng does not mark the file as sRGB.
  image.flags = PNG_IMAGE_FLAG_COLORSPACE_NOT_sRGB;
  std::vector<std::uint8_t> buffer;
  std::vector<std::uint8_t> colormap;
  const std::size_t pixels = style.pixels.size() / 4;
  switch (kind) {
    case StyleKind::kGrey:
      image.format = PNG_FORMAT_GRAY;
      // Takes red for the grey and drops alpha, which loses nothing only for a style that is
      // opaque and grey, as DrawStyle makes it for this kind.
      for (std::size_t i = 0; i < pixels; ++i) buffer.push_back(style.pixels[4 * i]);
      break;
    case StyleKind::kGreyAlpha:
      image.format = PNG_FORMAT_GA;
      for (std::size_t i = 0; i < pixels; ++i) buffer.insert(buffer.end(), {style.pixels[4 * i], style.pixels[4 * i + 3]});
      break;
    case StyleKind::kRgb:
      image.format = PNG_FORMAT_RGB;
      for (std::size_t i = 0; i < pixels; ++i) buffer.insert(buffer.end(), &style.pixels[4 * i], &style.pixels[4 * i] + 3);
      break;
    case StyleKind::kRgba:
      image.format = PNG_FORMAT_RGBA;
      buffer = style.pixels;
      break;
    case StyleKind::kPalette: {
      image.format = PNG_FORMAT_RGBA_COLORMAP;
      // Maps each RGBA colour to its palette index, numbered in order of first appearance.
      std::map<std::vector<std::uint8_t>, std::uint8_t> index;
      for (std::size_t i = 0; i < pixels; ++i) {
        std::vector<std::uint8_t> colour(&style.pixels[4 * i], &style.pixels[4 * i] + 4);
        // The size is read before the insertion, so a new colour gets the next free index, and its
        // four bytes are appended to the colour map at that same position. A colour seen before
        // keeps its index and adds nothing.
        auto [at, added] = index.try_emplace(colour, static_cast<std::uint8_t>(index.size()));
        if (added) colormap.insert(colormap.end(), colour.begin(), colour.end());
        buffer.push_back(at->second);
      }
      // Indices are cast to eight bits, so a 257th colour would have wrapped to 0 and shared an
      // entry. The check therefore has to come before anything is encoded.
      if (index.size() > 256) throw std::logic_error("palette style with over 256 colours");
      image.colormap_entries = static_cast<png_uint_32>(index.size());
      break;
    }
  }
  // An upper bound for the encoded size. The write call takes size as the room available and sets
  // it to the bytes used, which is why the vector is cut down afterwards.
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(image);
  std::vector<std::uint8_t> png(size);
  // The first 0 keeps the samples as they are, and the second, the row stride, means rows packed
  // without gaps, as the loops above fill them.
  if (png_image_write_to_memory(&image, png.data(), &size, 0, buffer.data(), 0,
                                colormap.empty() ? nullptr : colormap.data()) == 0) {
    throw std::runtime_error(std::string("test style not encoded: ") + image.message);
  }
  png.resize(size);
  return png;
}

// The nine cells the counted text shows, as the style draws them.
inline Rgba ExpectedCells(const Rgba& style, std::string_view text) {
  const int cell = style.width / 10;
  Rgba out{cell * 9, style.height, std::vector<std::uint8_t>(static_cast<std::size_t>(cell) * 9 * static_cast<std::size_t>(style.height) * 4)};
  for (int i = 0; i < 9; ++i) {
    // The text must have at least nine characters, all digits, as neither is checked. With cells
    // 16 wide, a '3' in the last place copies columns 48 to 63 of the style to columns 128 to 143.
    const int glyph = text[static_cast<std::size_t>(i)] - '0';
    for (int y = 0; y < style.height; ++y) {
      for (int x = 0; x < cell; ++x) {
        const std::uint8_t* from = style.At(glyph * cell + x, y);
        std::copy(from, from + 4, out.At(i * cell + x, y));
      }
    }
  }
  return out;
}

// The first pixel where two images differ ("" when none); a clear pixel
// is any clear pixel.
inline std::string FirstDifference(const Rgba& got, const Rgba& want) {
  // Sizes are compared first because the loops below use the same coordinates in both images.
  if (got.width != want.width || got.height != want.height) {
    return "size " + std::to_string(got.width) + "x" + std::to_string(got.height) + ", not " +
           std::to_string(want.width) + "x" + std::to_string(want.height);
  }
  for (int y = 0; y < want.height; ++y) {
    for (int x = 0; x < want.width; ++x) {
      const std::uint8_t* g = got.At(x, y);
      const std::uint8_t* w = want.At(x, y);
      const bool same = g[3] == w[3] && (w[3] == 0 || (g[0] == w[0] && g[1] == w[1] && g[2] == w[2]));
      if (!same) {
        char text[160];
        std::snprintf(text, sizeof text, "pixel (%d,%d): %d,%d,%d,%d, not %d,%d,%d,%d", x, y, g[0], g[1], g[2], g[3],
                      w[0], w[1], w[2], w[3]);
        return text;
      }
    }
  }
  return "";
}

// A PNG answer decoded, with its IHDR colour type and bit depth.
struct DecodedPng {
  Rgba image;
  // Starts at -1 because 0 is a real colour type, grey.
  int colour_type = -1;
  int bit_depth = 0;
};

// Takes depth and colour type straight from the header bytes, since the pixels are then converted
// to RGBA whatever the file holds. The 8-byte signature, the chunk's length and type and the two
// 4-byte dimensions put them at 24 and 25; 33 bytes cover the whole IHDR chunk.
inline DecodedPng DecodePng(std::string_view bytes) {
  DecodedPng out;
  if (bytes.size() < 33 || bytes.substr(0, 8) != "\x89PNG\r\n\x1a\n") throw std::runtime_error("not a PNG");
  out.bit_depth = static_cast<unsigned char>(bytes[24]);
  out.colour_type = static_cast<unsigned char>(bytes[25]);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) {
    throw std::runtime_error(std::string("PNG not read: ") + image.message);
  }
  // The format must be set before PNG_IMAGE_SIZE and the final read, as both go by it.
  image.format = PNG_FORMAT_RGBA;
  out.image.width = static_cast<int>(image.width);
  out.image.height = static_cast<int>(image.height);
  out.image.pixels.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, out.image.pixels.data(), 0, nullptr) == 0) {
    png_image_free(&image);
    throw std::runtime_error(std::string("PNG not decoded: ") + image.message);
  }
  return out;
}

// Goes from the last byte to the first, so the highest byte is shifted furthest: bytes 0x36 0x01
// give 0x0136, or 310. The caller must make sure that the field lies inside the data and is at
// most four bytes long.
inline std::uint32_t LittleEndian(std::string_view bytes, std::size_t at, int size) {
  std::uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}

// A 24-bit bottom-up BMP file read by hand; throws for anything else.
inline Rgba DecodeBmp24(std::string_view bytes) {
  // 54 bytes are the 14-byte file header and the 40-byte info header, so every fixed field read
  // below is present.
  if (bytes.size() < 54 || bytes.substr(0, 2) != "BM") throw std::runtime_error("not a BMP");
  if (LittleEndian(bytes, 2, 4) != bytes.size()) throw std::runtime_error("BMP size field is not the file's size");
  if (LittleEndian(bytes, 14, 4) != 40 || LittleEndian(bytes, 28, 2) != 24 || LittleEndian(bytes, 30, 4) != 0) {
    throw std::runtime_error("not an uncompressed 24-bit BITMAPINFOHEADER BMP");
  }
  const std::size_t offset = LittleEndian(bytes, 10, 4);
  Rgba out;
  out.width = static_cast<int>(LittleEndian(bytes, 18, 4));
  // A top-down BMP stores a negative height, which turns negative again in this cast and is
  // refused below.
  out.height = static_cast<int>(LittleEndian(bytes, 22, 4));
  // Rows are padded to a multiple of four bytes: 5 pixels take 15 bytes, and (15 + 3) / 4 * 4 =
  // 16.
  const std::size_t stride = (static_cast<std::size_t>(out.width) * 3 + 3) / 4 * 4;
  // Requiring the rows to end exactly where the file does also keeps the reads in the loop within
  // the data.
  if (out.width <= 0 || out.height <= 0 || offset + stride * static_cast<std::size_t>(out.height) != bytes.size()) {
    throw std::runtime_error("BMP pixels do not fill the file");
  }
  out.pixels.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 4);
  for (int y = 0; y < out.height; ++y) {
    // The file's last row is the top of the picture: in an image 20 high, y = 0 reads stored row
    // 19.
    const std::size_t row = offset + static_cast<std::size_t>(out.height - 1 - y) * stride;
    for (int x = 0; x < out.width; ++x) {
      const std::size_t at = row + static_cast<std::size_t>(x) * 3;
      std::uint8_t* p = out.At(x, y);
      // BMP stores blue, green, red, so the order is turned round here.
      p[0] = static_cast<std::uint8_t>(bytes[at + 2]);
      p[1] = static_cast<std::uint8_t>(bytes[at + 1]);
      p[2] = static_cast<std::uint8_t>(bytes[at]);
      p[3] = 255;
    }
  }
  return out;
}

// The style over white, each channel c * a / 255 + 255 * (1 - a / 255),
// rounded to nearest.
inline Rgba OverWhite(const Rgba& image) {
  Rgba out = image;
  for (std::size_t i = 0; i < out.pixels.size(); i += 4) {
    // Read before the loop and before alpha is overwritten with 255. At alpha 64 a channel of 100
    // becomes 25.1 + 191 = 216, and a clear pixel becomes white.
    const double alpha = out.pixels[i + 3] / 255.0;
    for (std::size_t c = 0; c < 3; ++c) {
      out.pixels[i + c] = static_cast<std::uint8_t>(std::lround(out.pixels[i + c] * alpha + 255.0 * (1.0 - alpha)));
    }
    out.pixels[i + 3] = 255;
  }
  return out;
}

// Collects six bits per character and gives out a byte as soon as eight are there. For "TW" the
// values 19 and 22 make 1238 with 12 bits held; shifted right by 4 that is 77, the letter M, and 4
// bits wait for the next character.
inline std::vector<std::uint8_t> FromBase64(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    int value = -1;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
    if (c >= '0' && c <= '9') value = c - '0' + 52;
    if (c == '+') value = 62;
    if (c == '/') value = 63;
    // Padding ends the data, and the bits left over, fewer than eight, are dropped. Anything else
    // outside the alphabet throws, line breaks included.
    if (c == '=') break;
    if (value < 0) throw std::runtime_error("not base64");
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      // The cast keeps the low eight bits, so bits already given out need not be cleared from the
      // accumulator.
      out.push_back(static_cast<std::uint8_t>(bits >> count));
    }
  }
  return out;
}

// Paints a styled SVG answer: <use href="#id" x> of <defs> entries, each a
// <g> of <rect> (fill, fill-opacity) or one <image> with a PNG data URI.
// Each pixel may be painted at most once; what is not painted is clear.
class StyledSvgRaster {
 public:
  static Rgba Paint(const std::string& svg) {
    const XmlElement root = XmlReader::Parse(svg);
    if (root.name != "svg") throw std::runtime_error("root is not svg");
    Rgba out;
    out.width = std::stoi(root.Attribute("width").value_or("0"));
    out.height = std::stoi(root.Attribute("height").value_or("0"));
    // With the viewBox equal to the size, one SVG unit is one pixel, so coordinates can be used as
    // pixel positions without scaling.
    if (root.Attribute("viewBox") != "0 0 " + std::to_string(out.width) + " " + std::to_string(out.height)) {
      throw std::runtime_error("viewBox is not the pixel grid");
    }
    out.pixels.assign(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 4, 0);
    std::vector<int> painted(out.pixels.size() / 4, 0);
    std::map<std::string, const XmlElement*> defined;
    for (const XmlElement& child : root.children) {
      if (child.name == "defs") {
        // Keys carry the '#' so that an href can be looked up as it stands; of two equal ids the
        // later one wins. The pointers lead into root, which must outlive them.
        for (const XmlElement& def : child.children) defined["#" + def.Attribute("id").value_or("")] = &def;
      }
    }
    for (const XmlElement& child : root.children) {
      if (child.name == "defs") continue;
      if (child.name != "use") throw std::runtime_error("unexpected element " + child.name);
      const auto def = defined.find(child.Attribute("href").value_or(""));
      if (def == defined.end()) throw std::runtime_error("use of an undefined glyph");
      // Only x is read from a use, so glyphs are shifted sideways and never down.
      const int dx = std::stoi(child.Attribute("x").value_or("0"));
      PaintDefinition(*def->second, dx, out, painted);
    }
    // Put lets a second paint overwrite the first and only counts it; the overlap is reported
    // here, once everything is drawn.
    for (const int count : painted) {
      if (count > 1) throw std::runtime_error("a pixel painted twice");
    }
    return out;
  }

 private:
  static void Put(Rgba& out, std::vector<int>& painted, int x, int y, const std::uint8_t* rgba) {
    // The range test comes before the alpha test, so even a clear pixel outside the image is an
    // error. Inside it, clear pixels are neither written nor counted, and may overlap painted
    // ones.
    if (x < 0 || y < 0 || x >= out.width || y >= out.height) throw std::runtime_error("paint outside the image");
    if (rgba[3] == 0) return;
    std::copy(rgba, rgba + 4, out.At(x, y));
    ++painted[static_cast<std::size_t>(y) * static_cast<std::size_t>(out.width) + static_cast<std::size_t>(x)];
  }

  static void PaintDefinition(const XmlElement& def, int dx, Rgba& out, std::vector<int>& painted) {
    if (def.name == "image") {
      const std::string href = def.Attribute("href").value_or("");
      constexpr std::string_view kPrefix = "data:image/png;base64,";
      if (!href.starts_with(kPrefix)) throw std::runtime_error("image is not an embedded PNG");
      const std::vector<std::uint8_t> png = FromBase64(std::string_view(href).substr(kPrefix.size()));
      const Rgba glyph = DecodePng(std::string_view(reinterpret_cast<const char*>(png.data()), png.size())).image;
      // Pixels are copied one to one, so a drawn size that would need scaling is refused.
      if (std::stoi(def.Attribute("width").value_or("0")) != glyph.width ||
          std::stoi(def.Attribute("height").value_or("0")) != glyph.height) {
        throw std::runtime_error("image drawn at another size than its pixels");
      }
      // The image's own x and y are not looked at: it starts at dx in the top row.
      for (int y = 0; y < glyph.height; ++y) {
        for (int x = 0; x < glyph.width; ++x) Put(out, painted, dx + x, y, glyph.At(x, y));
      }
      return;
    }
    if (def.name != "g") throw std::runtime_error("unexpected definition " + def.name);
    for (const XmlElement& rect : def.children) {
      if (rect.name != "rect") throw std::runtime_error("unexpected element in a glyph: " + rect.name);
      const std::int32_t rgb = ParseColour(rect.Attribute("fill").value_or(""));
      // Opacity becomes an alpha byte by rounding, so three decimals are enough to bring the byte
      // back: 88 / 255 written as 0.345 gives 87.975, hence 88.
      const double opacity = std::stod(rect.Attribute("fill-opacity").value_or("1"));
      const std::uint8_t colour[4] = {static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
                                      static_cast<std::uint8_t>(rgb), static_cast<std::uint8_t>(std::lround(opacity * 255))};
      const int x0 = std::stoi(rect.Attribute("x").value_or("0"));
      const int y0 = std::stoi(rect.Attribute("y").value_or("0"));
      const int w = std::stoi(rect.Attribute("width").value_or("0"));
      const int h = std::stoi(rect.Attribute("height").value_or("0"));
      // The far edges are excluded: x 3 and width 4 with dx 32 paint columns 35 to 38, and a
      // rectangle without width or height paints nothing.
      for (int y = y0; y < y0 + h; ++y) {
        for (int x = x0; x < x0 + w; ++x) Put(out, painted, dx + x, y, colour);
      }
    }
  }
};

}  // namespace tolvexap::testing
