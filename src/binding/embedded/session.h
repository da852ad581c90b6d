// A connection of the embedded server: what every connection shares, the
// session that reads, has each request answered and writes, and the polite
// close of a connection that gets one fixed answer.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <cstddef>
#include <string_view>

#include "binding/embedded/handler_pool.h"
#include "binding/embedded/server.h"

namespace tolvexap::embedded {

// What every connection shares. Outlives the I/O contexts, so that sessions
// destroyed with them can still count themselves out.
struct ServerState {
  explicit ServerState(const ServerOptions& server_options) : options(server_options) {}

  const ServerOptions options;
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> in_flight{0};    // requests read and not yet answered
  std::atomic<std::size_t> in_handlers{0};  // requests queued for or on the handler pool
  std::atomic<bool> stopping{false};
  HandlerPool* handlers = nullptr;  // where requests that may wait are answered
  std::size_t handler_threads = 0;
};

// Starts a session on socket.
void StartSession(boost::asio::ip::tcp::socket&& socket, ServerState& state);

// Sends answer (may be empty), stops sending, and drops what the peer still
// sends until it closes or a short linger is over.
void CloseWithAnswer(boost::asio::ip::tcp::socket&& socket, std::string_view answer);

}  // namespace tolvexap::embedded
