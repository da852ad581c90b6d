// Includes the top layer's header: compiles only where every layer is
// visible. Built as part of a lower layer, it must fail.
#include "counter/counterfile.h"

int main() { return static_cast<int>(tolvexap::kSlotCount) - 256; }
