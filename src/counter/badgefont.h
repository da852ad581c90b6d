// The advance widths of the badge's font, DejaVu Sans, as measured from the
// font file (badgefont.cpp is generated; see its first lines).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tolvexap {

inline constexpr int kBadgeFontUnitsPerEm = 2048;

// `count` consecutive code points from `first`, each `advance` font units wide.
struct TAdvanceRun {
  std::uint32_t first;
  std::uint16_t count;
  std::uint16_t advance;
};

// Sorted by first, not overlapping.
extern const TAdvanceRun kBadgeFontRuns[];
extern const std::size_t kBadgeFontRunCount;

}  // namespace tolvexap
