#include "counter/counterbitmap.h"

#include <cstring>

#include "classlib/bitmap.h"
#include "classlib/exceptions.h"
#include "counter/counterfile.h"
#include "counter/exclusive.h"

namespace tolvexap {
namespace {

constexpr int kCells = static_cast<int>(kCounterTextLength);

}  // namespace

std::string DrawCounterBitmap(TBitmap& target, bool increment, std::int32_t number) {
  return DrawCounterBitmap(target, increment, number, HInstance());
}

// Destruction order is step 7: the strip first, then the lock.
std::string DrawCounterBitmap(TBitmap& target, bool increment, std::int32_t number, HINSTANCE instance) {
  // 1. A lock of our own; the mutex is held only inside UpdateCounter.
  TExclusiveLock lock;
  // 2. Count before drawing.
  std::string text = UpdateCounter(lock, increment, number);
  // 3. The strip, loaded anew for every call; raises after counting.
  TBitmap strip;
  strip.LoadFromResourceName(instance, kDigitStripName);
  // 4-6. Draw.
  ComposeCounterBitmap(target, strip, text);
  return text;
}

void ComposeCounterBitmap(TBitmap& target, const TBitmap& strip, const std::string& text) {
  // The composition copies bytes; only a byte per pixel makes them pixels.
  if (strip.GetPixelFormat() != pf8bit) throw EInvalidGraphic("Digit strip is not 8 bits per pixel");
  const int strip_width = strip.Width();
  const int cell_width = strip_width / 10;
  const int height = strip.Height();

  // 5. A copy of the strip (format, colour table), cut to nine cells.
  target.Assign(strip);
  target.SetWidth(kCells * cell_width);

  // 6. Cell i shows the strip cell its character selects; anything but a
  // digit selects cell 0.
  for (int i = 0; i < kCells; ++i) {
    const std::size_t position = static_cast<std::size_t>(i);
    const int c = position < text.size() ? static_cast<std::int8_t>(text[position]) : '0';
    std::int64_t x = std::int64_t{c - '0'} * cell_width;
    if (x < 0 || x > strip_width - cell_width) x = 0;
    for (int row = 0; row < height; ++row) {
      std::memcpy(target.GetScanLine(row) + i * cell_width, strip.GetScanLine(row) + x,
                  static_cast<std::size_t>(cell_width));
    }
  }
}

}  // namespace tolvexap
