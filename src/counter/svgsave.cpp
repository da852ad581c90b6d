#include "counter/svgsave.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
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

std::vector<std::int32_t> PixelColours(const TBitmap& bitmap) {
  const int width = bitmap.Width();
  const int height = bitmap.Height();
  const bool indexed = bitmap.GetPixelFormat() == pf8bit;
  const auto& table = bitmap.ColorTable();
  std::vector<std::int32_t> colours;
  colours.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  for (int row = 0; row < height; ++row) {
    const std::uint8_t* in = bitmap.GetScanLine(row);
    for (int x = 0; x < width; ++x) {
      const std::size_t at = static_cast<std::size_t>(x);
      if (indexed) {
        const std::uint8_t index = in[at];
        // Table entries are 0x00BBGGRR, red lowest.
        const std::uint32_t entry = table[index];
        const std::uint32_t rgb = ((entry & 0xFFu) << 16) | (entry & 0xFF00u) | ((entry >> 16) & 0xFFu);
        colours.push_back(index == 0 && bitmap.Transparent() ? kClear : static_cast<std::int32_t>(rgb));
      } else {
        // Memory order blue, green, red, x.
        const std::uint32_t rgb = (std::uint32_t{in[4 * at + 2]} << 16) | (std::uint32_t{in[4 * at + 1]} << 8) |
                                  std::uint32_t{in[4 * at]};
        colours.push_back(static_cast<std::int32_t>(rgb));
      }
    }
  }
  return colours;
}

// The colour most pixels have, painted once under everything else; kClear
// when any pixel is clear, since a backdrop would cover it.
std::int32_t BackdropColour(const std::vector<std::int32_t>& colours) {
  std::unordered_map<std::int32_t, std::size_t> tally;
  for (const std::int32_t colour : colours) {
    if (colour == kClear) return kClear;
    ++tally[colour];
  }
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

// Runs of one colour along each row, and a run that repeats the one right
// above it (same start, length and colour) lengthens that block downwards:
// the strokes of a glyph are mostly such columns.
std::vector<Block> CoverWithBlocks(const std::vector<std::int32_t>& colours, int width, int height,
                                   std::int32_t backdrop) {
  std::vector<Block> blocks;
  std::map<int, std::size_t> open_above;  // run start -> block ending on the row above
  for (int y = 0; y < height; ++y) {
    const std::int32_t* row = colours.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
    std::map<int, std::size_t> open_here;
    for (int x = 0; x < width;) {
      const std::int32_t colour = row[x];
      int end = x + 1;
      while (end < width && row[end] == colour) ++end;
      if (colour != backdrop && colour != kClear) {
        const auto above = open_above.find(x);
        if (above != open_above.end() && blocks[above->second].width == end - x &&
            blocks[above->second].colour == colour) {
          ++blocks[above->second].height;
          open_here[x] = above->second;
        } else {
          open_here[x] = blocks.size();
          blocks.push_back({x, y, end - x, 1, colour});
        }
      }
      x = end;
    }
    open_above = std::move(open_here);
  }
  return blocks;
}

std::string HexColour(std::int32_t colour) {
  char text[8];
  std::snprintf(text, sizeof text, "#%06x", static_cast<unsigned>(colour));
  return text;
}

// One path per colour, one closed square-cornered subpath per block, the
// colours in the order they first appear.
std::string Paths(const std::vector<Block>& blocks) {
  std::vector<std::int32_t> order;
  std::unordered_map<std::int32_t, std::string> outlines;
  for (const Block& b : blocks) {
    auto [entry, added] = outlines.try_emplace(b.colour);
    if (added) order.push_back(b.colour);
    entry->second += "M" + std::to_string(b.x) + " " + std::to_string(b.y) + "h" + std::to_string(b.width) + "v" +
                     std::to_string(b.height) + "h-" + std::to_string(b.width) + "z";
  }
  std::string paths;
  for (const std::int32_t colour : order) {
    paths += "<path fill=\"" + HexColour(colour) + "\" d=\"" + outlines[colour] + "\"/>\n";
  }
  return paths;
}

std::string FormatSvg(const TBitmap& bitmap) {
  const int width = bitmap.Width();
  const int height = bitmap.Height();
  const std::string w = std::to_string(width);
  const std::string h = std::to_string(height);

  const std::vector<std::int32_t> colours = PixelColours(bitmap);
  const std::int32_t backdrop = BackdropColour(colours);

  // crispEdges: block edges on whole units stay whole device pixels, never
  // blended with their neighbours.
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + w + "\" height=\"" + h +
                    "\" viewBox=\"0 0 " + w + " " + h + "\" shape-rendering=\"crispEdges\">\n";
  if (backdrop != kClear) {
    svg += "<rect width=\"" + w + "\" height=\"" + h + "\" fill=\"" + HexColour(backdrop) + "\"/>\n";
  }
  svg += Paths(CoverWithBlocks(colours, width, height, backdrop));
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
