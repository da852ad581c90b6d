// Compiled-in resources of a module, looked up by name like the class
// library's resource loader. Nothing is read from a file at run time; each
// module keeps its own table.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tolvexap {

inline constexpr int RT_BITMAP = 2;

struct TResourceEntry {
  int type;
  std::string_view name;
  std::span<const std::uint8_t> (*data)();  // built on first use
};

// A module's resource table; the "instance handle" that loaders take.
struct TModuleInstance {
  std::span<const TResourceEntry> resources;
};
using HINSTANCE = const TModuleInstance*;

// Returns the bytes of the named resource, or an empty span when absent.
std::span<const std::uint8_t> FindResource(HINSTANCE instance, std::string_view name, int type);

}  // namespace tolvexap
