// The counter module's own resources (the digit strip DIGIT0_9).
#pragma once

#include "classlib/resources.h"

namespace tolvexap {

extern const TModuleInstance HInstanceData;
inline HINSTANCE HInstance() { return &HInstanceData; }

}  // namespace tolvexap
