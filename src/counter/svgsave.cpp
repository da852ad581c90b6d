#include "counter/svgsave.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "classlib/bitmap.h"
#include "classlib/streams.h"

namespace tolvexap {
namespace {

// A pixel's colour as 0xRRGGBB, or kClear where nothing is painted.
constexpr std::int32_t kClear = -1;

// Axis-aligned blocks of one colour, in user units.
struct Block {
  int x;
  int y;
  int width;
  int height;
  std::int32_t colour;
};

// What each 8-bit index paints: its colour, or kClear.
std::array<std::int32_t, 256> IndexColours(const TBitmap& bitmap) {
  std::array<std::int32_t, 256> colours{};
  const auto& table = bitmap.ColorTable();
  for (std::size_t index = 0; index < colours.size(); ++index) {
    // Table entries are 0x00BBGGRR, red lowest.
    const std::uint32_t entry = table[index];
    const std::uint32_t rgb = ((entry & 0xFFu) << 16) | (entry & 0xFF00u) | ((entry >> 16) & 0xFFu);
    colours[index] = static_cast<std::int32_t>(rgb);
  }
  if (bitmap.Transparent()) colours[0] = kClear;
  return colours;
}

std::vector<std::int32_t> PixelColours(const TBitmap& bitmap) {
  const auto width = static_cast<std::size_t>(bitmap.Width());
  const int height = bitmap.Height();
  std::vector<std::int32_t> colours(width * static_cast<std::size_t>(height));
  std::int32_t* out = colours.data();
  if (bitmap.GetPixelFormat() == pf8bit) {
    const std::array<std::int32_t, 256> lookup = IndexColours(bitmap);
    for (int row = 0; row < height; ++row) {
      const std::uint8_t* in = bitmap.GetScanLine(row);
      for (std::size_t x = 0; x < width; ++x) *out++ = lookup[in[x]];
    }
    return colours;
  }
  for (int row = 0; row < height; ++row) {
    const std::uint8_t* in = bitmap.GetScanLine(row);
    for (std::size_t x = 0; x < width; ++x) {
      // Memory order blue, green, red, x.
      *out++ = static_cast<std::int32_t>((std::uint32_t{in[4 * x + 2]} << 16) | (std::uint32_t{in[4 * x + 1]} << 8) |
                                         std::uint32_t{in[4 * x]});
    }
  }
  return colours;
}

// The colour most pixels have, the lowest of those tied, painted once under
// everything else; kClear when any pixel is clear, since a backdrop would
// cover it.
std::int32_t MostCommon(const std::unordered_map<std::int32_t, std::size_t>& tally) {
  std::int32_t best = kClear;
  std::size_t most = 0;
  for (const auto& [colour, count] : tally) {
    if (count > most || (count == most && colour < best)) {
      best = colour;
      most = count;
    }
  }
  return best;
}

std::int32_t BackdropColour(const TBitmap& bitmap, const std::vector<std::int32_t>& colours) {
  std::unordered_map<std::int32_t, std::size_t> tally;
  if (bitmap.GetPixelFormat() == pf8bit) {
    // Counted per index, then per colour: two indices may share one.
    std::array<std::size_t, 256> per_index{};
    const auto width = static_cast<std::size_t>(bitmap.Width());
    for (int row = 0; row < bitmap.Height(); ++row) {
      const std::uint8_t* in = bitmap.GetScanLine(row);
      for (std::size_t x = 0; x < width; ++x) ++per_index[in[x]];
    }
    const std::array<std::int32_t, 256> lookup = IndexColours(bitmap);
    for (std::size_t index = 0; index < per_index.size(); ++index) {
      if (per_index[index] == 0) continue;
      if (lookup[index] == kClear) return kClear;
      tally[lookup[index]] += per_index[index];
    }
    return MostCommon(tally);
  }
  std::int32_t last = kClear;
  std::size_t* last_count = nullptr;
  for (const std::int32_t colour : colours) {
    // Runs are long: most pixels repeat the one before.
    if (last_count == nullptr || colour != last) {
      last = colour;
      last_count = &tally[colour];
    }
    ++*last_count;
  }
  return MostCommon(tally);
}

// Runs of one colour along each row, and a run that repeats the one right
// above it (same start, length and colour) lengthens that block downwards:
// the strokes of a glyph are mostly such columns.
std::vector<Block> CoverWithBlocks(const std::vector<std::int32_t>& colours, int width, int height,
                                   std::int32_t backdrop) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<Block> blocks;
  const auto columns = static_cast<std::size_t>(width);
  // Per run start: the block that ends on the row above / on this row.
  std::vector<std::size_t> open_above(columns, kNone);
  std::vector<std::size_t> open_here(columns, kNone);
  for (int y = 0; y < height; ++y) {
    const std::int32_t* row = colours.data() + static_cast<std::size_t>(y) * columns;
    std::fill(open_here.begin(), open_here.end(), kNone);
    for (int x = 0; x < width;) {
      const std::int32_t colour = row[x];
      int end = x + 1;
      while (end < width && row[end] == colour) ++end;
      if (colour != backdrop && colour != kClear) {
        const std::size_t above = open_above[static_cast<std::size_t>(x)];
        if (above != kNone && blocks[above].width == end - x && blocks[above].colour == colour) {
          ++blocks[above].height;
          open_here[static_cast<std::size_t>(x)] = above;
        } else {
          open_here[static_cast<std::size_t>(x)] = blocks.size();
          blocks.push_back({x, y, end - x, 1, colour});
        }
      }
      x = end;
    }
    open_above.swap(open_here);
  }
  return blocks;
}

void AppendNumber(std::string& out, int value) {
  char digits[16];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

void AppendHexColour(std::string& out, std::int32_t colour) {
  static constexpr char kHex[] = "0123456789abcdef";
  char text[7] = {'#'};
  const auto value = static_cast<std::uint32_t>(colour);
  for (int i = 0; i < 6; ++i) text[6 - i] = kHex[(value >> (4 * i)) & 0xFu];
  out.append(text, sizeof text);
}

// One path per colour, one closed square-cornered subpath per block, the
// colours in the order they first appear.
void AppendPaths(std::string& svg, const std::vector<Block>& blocks) {
  std::vector<std::pair<std::int32_t, std::string>> outlines;  // in order of first appearance
  std::unordered_map<std::int32_t, std::size_t> slot;
  std::int32_t last = kClear;
  std::string* outline = nullptr;
  for (const Block& b : blocks) {
    if (outline == nullptr || b.colour != last) {
      const auto [entry, added] = slot.try_emplace(b.colour, outlines.size());
      if (added) outlines.emplace_back(b.colour, std::string());
      last = b.colour;
      outline = &outlines[entry->second].second;
    }
    std::string& d = *outline;
    d += 'M';
    AppendNumber(d, b.x);
    d += ' ';
    AppendNumber(d, b.y);
    d += 'h';
    AppendNumber(d, b.width);
    d += 'v';
    AppendNumber(d, b.height);
    d += "h-";
    AppendNumber(d, b.width);
    d += 'z';
  }
  for (const auto& [colour, d] : outlines) {
    svg += "<path fill=\"";
    AppendHexColour(svg, colour);
    svg += "\" d=\"";
    svg += d;
    svg += "\"/>\n";
  }
}

std::string FormatSvg(const TBitmap& bitmap) {
  const int width = bitmap.Width();
  const int height = bitmap.Height();

  const std::vector<std::int32_t> colours = PixelColours(bitmap);
  const std::int32_t backdrop = BackdropColour(bitmap, colours);
  const std::vector<Block> blocks = CoverWithBlocks(colours, width, height, backdrop);

  std::string svg;
  svg.reserve(256 + blocks.size() * 24);
  // crispEdges: block edges on whole units stay whole device pixels, never
  // blended with their neighbours.
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"";
  AppendNumber(svg, width);
  svg += "\" height=\"";
  AppendNumber(svg, height);
  svg += "\" viewBox=\"0 0 ";
  AppendNumber(svg, width);
  svg += ' ';
  AppendNumber(svg, height);
  svg += "\" shape-rendering=\"crispEdges\">\n";
  if (backdrop != kClear) {
    svg += "<rect width=\"";
    AppendNumber(svg, width);
    svg += "\" height=\"";
    AppendNumber(svg, height);
    svg += "\" fill=\"";
    AppendHexColour(svg, backdrop);
    svg += "\"/>\n";
  }
  AppendPaths(svg, blocks);
  svg += "</svg>\n";
  return svg;
}

}  // namespace

int SaveBitmapAsSvg(const TBitmap& bitmap, TStream& stream) {
  const TPixelFormat format = bitmap.GetPixelFormat();
  if (format != pf8bit && format != pf32bit) return -1;
  if (bitmap.Width() <= 0 || bitmap.Height() <= 0) return -1;
  // As with the PNG writer, no exception leaves: a failure is the -1.
  try {
    const std::string svg = FormatSvg(bitmap);
    const std::int64_t size = static_cast<std::int64_t>(svg.size());
    return stream.Write(svg.data(), size) == size ? 0 : -1;
  } catch (...) {
    return -1;
  }
}

}  // namespace tolvexap
