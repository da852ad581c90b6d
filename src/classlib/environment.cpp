/*
 * Copies the variable into a string of its own, so later environment changes cannot alter it.
 */
#include "classlib/environment.h"

#include <cstdlib>

namespace tolvexap {

std::optional<std::string> EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace tolvexap
