// The embedded HTTP server: I/O threads that accept, read and write, and a
// pool of handler threads, one per web module instance, that run the actions
// that may wait for the lock. A handler waiting for the lock therefore never
// stalls a connection; actions that never wait run on the I/O threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tolvexap::embedded {

struct ServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8080;  // 0: any free port
  std::string location;       // as NormalizeLocation returns it
  unsigned threads = 1;       // I/O threads
  std::size_t max_connections = 10000;
  std::chrono::seconds idle_timeout{30};     // keep-alive wait for the next request
  std::chrono::seconds request_timeout{10};  // to receive a request once begun, and to send an answer
};

// How long a stop waits for requests in flight.
inline constexpr std::chrono::seconds kShutdownGrace{10};

class Server {
 public:
  // Binds and listens; throws boost::system::system_error when it cannot.
  // REQUIRES: StartApplication() has run.
  explicit Server(const ServerOptions& options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://HOST:PORT" of the bound socket.
  std::string Url() const;

  // Serves until SIGINT or SIGTERM, then stops accepting and finishes the
  // requests in flight, for at most kShutdownGrace; a second signal stops at
  // once. Returns the process's exit status.
  int Run();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvexap::embedded
