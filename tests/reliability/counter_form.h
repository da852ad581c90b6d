// The counter file's form, for the reliability tests that name it here.
#pragma once

#include "support/counter_form.h"

namespace tolvexap::reliability {

using testing::InStandardForm;
using testing::SlotInStandardForm;
using testing::SlotValueOf;

}  // namespace tolvexap::reliability
