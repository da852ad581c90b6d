// How long a reliability test runs.
#pragma once

#include <cstdlib>

namespace tolvexap::reliability {

// Seconds a test runs: its short default, or TOLVEXAP_SOAK_SECONDS.
inline double SoakSeconds(double short_default) {
  const char* soak = std::getenv("TOLVEXAP_SOAK_SECONDS");
  if (soak == nullptr || *soak == '\0') return short_default;
  const double seconds = std::atof(soak);
  return seconds > 0 ? seconds : short_default;
}

}  // namespace tolvexap::reliability
