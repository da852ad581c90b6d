// The server fixture under the name some of the embedded server's tests use.
#pragma once

#include "support/server_fixture.h"

namespace tolvexap::testing {

using EmbeddedServerTest = ServerTest;

}  // namespace tolvexap::testing
