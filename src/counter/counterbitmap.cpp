#include "counter/counterbitmap.h"

#include <cstring>
#include <memory>

#include "classlib/bitmap.h"
#include "classlib/exceptions.h"
#include "counter/counterfile.h"
#include "counter/store.h"

namespace tolvexap {
namespace {

constexpr int kCells = static_cast<int>(kCounterTextLength);

// The built-in strip, parsed once: a resource compiled into the program
// never changes, and parsing it was a third of the drawing. A failed load
// raises and is tried again by the next call.
const TBitmap& BuiltInStrip() {
  static const std::unique_ptr<const TBitmap> strip = [] {
    auto loaded = std::make_unique<TBitmap>();
    loaded->LoadFromResourceName(HInstance(), kDigitStripName);
    return loaded;
  }();
  return *strip;
}

}  // namespace

std::string DrawCounterBitmap(TBitmap& target, bool increment, std::int32_t number) {
  return DrawCounterBitmap(target, increment, number, HInstance());
}

// Counts first, so a visit is counted even when the strip cannot be loaded.
std::string DrawCounterBitmap(TBitmap& target, bool increment, std::int32_t number, HINSTANCE instance) {
  std::string text = StoreInUse().Count(increment, number);
  DrawCounterText(target, text, instance);
  return text;
}

void DrawCounterText(TBitmap& target, const std::string& text) { DrawCounterText(target, text, HInstance()); }

void DrawCounterText(TBitmap& target, const std::string& text, HINSTANCE instance) {
  if (instance == HInstance()) {
    ComposeCounterBitmap(target, BuiltInStrip(), text);
    return;
  }
  TBitmap strip;
  strip.LoadFromResourceName(instance, kDigitStripName);
  ComposeCounterBitmap(target, strip, text);
}

void ComposeCounterBitmap(TBitmap& target, const TBitmap& strip, const std::string& text) {
  // The composition copies bytes; only a byte per pixel makes them pixels.
  if (strip.GetPixelFormat() != pf8bit) throw EInvalidGraphic("Digit strip is not 8 bits per pixel");
  const int strip_width = strip.Width();
  const int cell_width = strip_width / 10;
  const int height = strip.Height();

  // The strip's format and colour table at the width of nine cells; the
  // loop below writes every pixel.
  target.AssignShape(strip, kCells * cell_width);

  // Cell i shows the strip cell its character selects; anything that would
  // select a cell outside the strip selects cell 0.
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
