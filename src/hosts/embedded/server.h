// The embedded HTTP server: I/O threads that accept, read and write, and a
// pool of handler threads, one per web module instance, for the requests
// that may wait. A request is served on its I/O thread when the application
// can do so without waiting, else queued for the pool, so a handler waiting
// for the lock never stalls a connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "embedded/cors.h"
#include "embedded/forwarded.h"

namespace tolvexap::embedded {

struct ServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8080;  // 0: any free port
  std::string location;       // as NormalizeLocation returns it
  unsigned threads = 1;       // I/O threads
  std::size_t max_connections = 10000;
  std::chrono::seconds idle_timeout{30};     // keep-alive wait for the next request
  std::chrono::seconds request_timeout{10};  // to receive a request once begun, and to send an answer
  // Requests waiting for a handler thread beyond those running; past it, 503.
  std::size_t queue_limit = 4096;
  // How long a queued request may wait for a web module instance; then 503.
  std::chrono::seconds queue_timeout{10};
  CorsPolicy cors;                  // which other origins' pages may read the answers
  TrustedProxies trusted_proxies;  // peers whose word on the client is taken
  // Where GET /metrics answers the machine-wide figures; empty host: nowhere.
  std::string metrics_host;
  std::uint16_t metrics_port = 0;
};

// The figures' listener (--metrics-listen) could not be set up: told apart
// from the counter's own address in messages.
class MetricsListenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How long a stop waits for requests in flight.
inline constexpr std::chrono::seconds kShutdownGrace{10};

// Descriptors of the open-file limit no connection may take: a request may
// open the counter file, a log, the beacon and one to spare (the lock's
// file, opened once), every web module instance may run one at once, and
// the system libraries open a few later.
inline constexpr std::size_t kDescriptorsPerRequest = 4;
inline constexpr std::size_t kDescriptorSpare = 32;

class Server {
 public:
  // Binds and listens; throws boost::system::system_error when it cannot,
  // std::runtime_error when the open-file limit leaves no room to serve.
  // REQUIRES: StartApplication() has run.
  explicit Server(const ServerOptions& options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://HOST:PORT" of the bound socket.
  std::string Url() const;
  // The same of the metrics listener; empty without one.
  std::string MetricsUrl() const;

  // How many connections it serves at once: --max-connections, or fewer
  // when the open-file limit has no room for them, since each takes two
  // descriptors and ReservedDescriptors() stay for the data files.
  std::size_t ConnectionCapacity() const;
  std::size_t ReservedDescriptors() const;

  // Serves until SIGINT or SIGTERM, then stops accepting and finishes the
  // requests in flight, for at most kShutdownGrace; a second signal stops at
  // once. Returns the process's exit status.
  int Run();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvexap::embedded
