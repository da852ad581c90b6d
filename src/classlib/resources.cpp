#include "classlib/resources.h"

namespace tolvexap {
namespace {

// Resource names compare like the class library's loader: ASCII letters
// without regard to case.
bool SameResourceName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::span<const std::uint8_t> FindResource(HINSTANCE instance, std::string_view name, int type) {
  if (instance == nullptr) return {};
  for (const TResourceEntry& entry : instance->resources) {
    if (entry.type == type && SameResourceName(entry.name, name) && entry.data != nullptr) return entry.data();
  }
  return {};
}

}  // namespace tolvexap
