// Readiness for a service manager: the datagram the server sends to the
// unix socket NOTIFY_SOCKET names ("/path", or "@name" in the abstract
// namespace), so that a Type=notify unit knows when it listens and when it
// stops, without a library.
#pragma once

#include <string>
#include <string_view>

namespace tolvexap::embedded {

// Sends state ("READY=1", "STOPPING=1", newline-separated assignments) to
// the socket NOTIFY_SOCKET names. Without NOTIFY_SOCKET nothing is sent and
// the answer is empty; otherwise it is empty once sent, or says why not.
std::string NotifyServiceManager(std::string_view state);

}  // namespace tolvexap::embedded
