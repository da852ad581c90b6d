// A connection of the embedded server: what every connection shares, the
// session that reads, has each request answered and writes, and the refusal
// of a connection past the limit.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <cstddef>
#include <limits>
#include <string_view>
#include <utility>

#include "embedded/handler_pool.h"
#include "embedded/server.h"

namespace tolvexap::embedded {

// A connection holds its socket and, while it sends a stream (the beacon),
// that stream's file.
inline constexpr std::size_t kDescriptorsPerConnection = 2;
// A refused connection holds its socket until its answer is sent.
inline constexpr std::size_t kDescriptorsPerRefusal = 1;

// Descriptors taken from a shared count for as long as this lives.
class DescriptorCharge {
 public:
  DescriptorCharge() = default;
  DescriptorCharge(std::atomic<std::size_t>& count, std::size_t n) : count_(&count), n_(n) {
    count_->fetch_add(n_, std::memory_order_relaxed);
  }
  ~DescriptorCharge() { Release(); }
  DescriptorCharge(DescriptorCharge&& other) noexcept
      : count_(std::exchange(other.count_, nullptr)), n_(std::exchange(other.n_, 0)) {}
  DescriptorCharge& operator=(DescriptorCharge&& other) noexcept {
    if (this != &other) {
      Release();
      count_ = std::exchange(other.count_, nullptr);
      n_ = std::exchange(other.n_, 0);
    }
    return *this;
  }
  DescriptorCharge(const DescriptorCharge&) = delete;
  DescriptorCharge& operator=(const DescriptorCharge&) = delete;

 private:
  void Release() {
    if (count_ != nullptr) count_->fetch_sub(n_, std::memory_order_relaxed);
    count_ = nullptr;
  }

  std::atomic<std::size_t>* count_ = nullptr;
  std::size_t n_ = 0;
};

// What every connection shares. Outlives the I/O contexts, so that sessions
// destroyed with them can still count themselves out.
struct ServerState {
  explicit ServerState(const ServerOptions& server_options) : options(server_options) {}

  const ServerOptions options;
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> in_flight{0};    // requests read and not yet answered
  std::atomic<std::size_t> in_handlers{0};  // requests queued for or on the handler pool
  std::atomic<bool> stopping{false};
  // Descriptors charged to open connections, and what they may take in all:
  // the open-file limit less what the process holds and keeps for its data
  // files. Charged only on accepting, so a check before accepting holds.
  std::atomic<std::size_t> descriptors{0};
  std::size_t descriptor_room = std::numeric_limits<std::size_t>::max();
  HandlerPool* handlers = nullptr;  // where requests that may wait are answered
  std::size_t handler_threads = 0;
};

// Starts a session on socket.
void StartSession(boost::asio::ip::tcp::socket&& socket, ServerState& state);

// Sends answer, drops what the peer has sent so far and closes at once: a
// refused connection holds its descriptor no longer than the answer takes.
void RefuseConnection(boost::asio::ip::tcp::socket&& socket, std::string_view answer, DescriptorCharge charge);

}  // namespace tolvexap::embedded
