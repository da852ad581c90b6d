#include "counter/resources.h"

#include <array>

#include "counter/digits.h"

namespace tolvexap {
namespace {

constexpr std::array<TResourceEntry, 1> kResources = {{
    {RT_BITMAP, "DIGIT0_9", &DigitStripDib},  // the digit strip, a DIB without file header
}};

}  // namespace

// Constant-initialised: usable from any static initialiser.
constinit const TModuleInstance HInstanceData{kResources};

}  // namespace tolvexap
