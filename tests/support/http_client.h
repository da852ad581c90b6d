// A blocking HTTP/1.1 client for black-box tests: one loopback connection,
// every wait bounded, Beast's parser for the answers. It sends well-formed
// requests and raw bytes alike, and tells an answer from a closed or silent
// server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/system_error.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvexap::testing {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // as received, in order
  std::string body;     // the bytes, unchanged
  bool keep_alive = false;

  // The first header of that name (any case), or nullopt.
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (EqualsIgnoringCase(key, name)) return value;
    }
    return std::nullopt;
  }
  int HeaderCount(std::string_view name) const {
    int count = 0;
    for (const auto& entry : headers) count += EqualsIgnoringCase(entry.first, name) ? 1 : 0;
    return count;
  }

  static bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
  }
};

// What waiting for an answer came to.
enum class ReadOutcome {
  kResponse,   // a whole answer arrived
  kClosed,     // the server closed (or reset) before a whole answer
  kTimeout,    // nothing more within the wait
  kMalformed,  // bytes that are no HTTP answer
};

class HttpConnection {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects to 127.0.0.1:port; throws when that fails. timeout bounds every
  // later wait unless a call gives its own.
  explicit HttpConnection(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(20))
      : timeout_(timeout) {
    if (const int error = Open(port); error != 0) {
      throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port) + ": " + std::to_string(error));
    }
  }
  // Not connected yet: for a client that connects, and reconnects after a
  // close, with Connect.
  explicit HttpConnection(std::chrono::milliseconds timeout = std::chrono::seconds(20)) : timeout_(timeout) {}
  ~HttpConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  HttpConnection(HttpConnection&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)),
        port_(other.port_),
        timeout_(other.timeout_),
        buffer_(std::move(other.buffer_)) {}
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;
  HttpConnection& operator=(HttpConnection&&) = delete;

  int Fd() const { return fd_; }
  bool IsOpen() const { return fd_ >= 0; }

  // (Re)connects to 127.0.0.1:port; false when that fails.
  bool Connect(std::uint16_t port) { return Open(port) == 0; }
  // Drops the connection and whatever of an answer was read.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffer_.clear();
  }
  // This end's port, to find the connection in the system's tables.
  std::uint16_t LocalPort() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }

  // The bytes of a request: Host is added unless given; Content-Length
  // whenever there is a body or the method is POST.
  std::string Format(std::string_view method, std::string_view target, const HttpHeaders& headers = {},
                     std::string_view body = {}) const {
    std::string text;
    text.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
    bool has_host = false;
    for (const auto& [name, value] : headers) has_host = has_host || HttpResponse::EqualsIgnoringCase(name, "Host");
    if (!has_host) text.append("Host: 127.0.0.1:").append(std::to_string(port_)).append("\r\n");
    for (const auto& [name, value] : headers) text.append(name).append(": ").append(value).append("\r\n");
    if (!body.empty() || method == "POST") text.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    text.append("\r\n").append(body);
    return text;
  }

  // Sends bytes as they are; false when the server closed or stopped
  // reading for the whole wait.
  bool Send(std::string_view bytes) {
    if (fd_ < 0) return false;
    const auto deadline = Clock::now() + timeout_;
    while (!bytes.empty()) {
      if (!WaitFor(POLLOUT, deadline)) return false;
      // Never blocking: a peer that stops reading must not outlast the wait.
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Reads the next answer. head: the answer to a HEAD request, which has
  // headers only.
  ReadOutcome TryRead(HttpResponse& out, bool head = false, std::optional<std::chrono::milliseconds> wait = {}) {
    namespace http = boost::beast::http;
    if (fd_ < 0) return ReadOutcome::kClosed;
    http::response_parser<http::string_body> parser;
    parser.skip(head);
    parser.header_limit(64 * 1024);
    parser.body_limit(std::uint64_t{64} * 1024 * 1024);
    PollStream stream{fd_, Clock::now() + wait.value_or(timeout_)};
    boost::system::error_code ec;
    http::read(stream, buffer_, parser, ec);
    if (ec == boost::asio::error::timed_out) return ReadOutcome::kTimeout;
    if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
        ec == boost::asio::error::connection_reset) {
      return ReadOutcome::kClosed;
    }
    if (ec) return ReadOutcome::kMalformed;
    const auto& message = parser.get();
    out.status = static_cast<int>(message.result_int());
    out.headers.clear();
    for (const auto& field : message) {
      out.headers.emplace_back(std::string(field.name_string().data(), field.name_string().size()),
                               std::string(field.value().data(), field.value().size()));
    }
    out.body = message.body();
    out.keep_alive = message.keep_alive();
    return ReadOutcome::kResponse;
  }

  // The next answer; throws when none arrives.
  HttpResponse Read(bool head = false) {
    HttpResponse response;
    const ReadOutcome outcome = TryRead(response, head);
    if (outcome != ReadOutcome::kResponse) {
      throw std::runtime_error(std::string("no HTTP answer: ") + OutcomeName(outcome));
    }
    return response;
  }

  // One request and its answer on this connection.
  HttpResponse Request(std::string_view method, std::string_view target, const HttpHeaders& headers = {},
                       std::string_view body = {}) {
    if (!Send(Format(method, target, headers, body))) throw std::runtime_error("cannot send the request");
    return Read(method == "HEAD");
  }
  HttpResponse Get(std::string_view target, const HttpHeaders& headers = {}) { return Request("GET", target, headers); }

  // One request and what waiting for its answer came to, never throwing:
  // for clients of a server that may be killed or may refuse them.
  ReadOutcome TryRequest(HttpResponse& out, std::string_view method, std::string_view target,
                         const HttpHeaders& headers = {}, std::string_view body = {},
                         std::optional<std::chrono::milliseconds> wait = {}) {
    if (!Send(Format(method, target, headers, body))) return ReadOutcome::kClosed;
    return TryRead(out, method == "HEAD", wait);
  }

  // Whether the server closes the connection within the wait. What it still
  // sends (after any part of an answer already read) is appended to
  // received, or dropped without one.
  bool WaitClosed(std::optional<std::chrono::milliseconds> wait = {}, std::string* received = nullptr) {
    if (fd_ < 0) return false;
    const auto deadline = Clock::now() + wait.value_or(timeout_);
    if (received != nullptr) {
      const auto pending = buffer_.data();
      received->append(static_cast<const char*>(pending.data()), pending.size());
    }
    buffer_.clear();
    char scratch[16384];
    for (;;) {
      if (!WaitFor(POLLIN, deadline)) return false;
      const ssize_t got = ::recv(fd_, scratch, sizeof scratch, 0);
      if (got == 0) return true;
      if (got < 0 && errno != EINTR && errno != EAGAIN) return true;  // reset
      if (got > 0 && received != nullptr) received->append(scratch, static_cast<std::size_t>(got));
    }
  }

  static const char* OutcomeName(ReadOutcome outcome) {
    switch (outcome) {
      case ReadOutcome::kResponse: return "response";
      case ReadOutcome::kClosed: return "closed";
      case ReadOutcome::kTimeout: return "timeout";
      case ReadOutcome::kMalformed: return "malformed";
    }
    return "?";
  }

 private:
  // A SyncReadStream over the descriptor whose reads end at a deadline.
  struct PollStream {
    int fd;
    Clock::time_point deadline;

    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
      ec = {};
      for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
        const boost::asio::mutable_buffer buffer = *it;
        if (buffer.size() == 0) continue;
        for (;;) {
          if (!HttpConnection::WaitFor(fd, POLLIN, deadline)) {
            ec = boost::asio::error::timed_out;
            return 0;
          }
          const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
          if (got > 0) return static_cast<std::size_t>(got);
          if (got == 0) {
            ec = boost::asio::error::eof;
            return 0;
          }
          if (errno == EINTR || errno == EAGAIN) continue;
          ec = errno == ECONNRESET ? boost::asio::error::connection_reset
                                   : boost::system::error_code(errno, boost::system::system_category());
          return 0;
        }
      }
      return 0;
    }
    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers) {
      boost::system::error_code ec;
      const std::size_t got = read_some(buffers, ec);
      if (ec) throw boost::system::system_error(ec);
      return got;
    }
  };

  // 0, or the errno of the failed connect.
  int Open(std::uint16_t port) {
    Close();
    port_ = port;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return errno;
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      const int error = errno;
      Close();
      return error;
    }
    return 0;
  }

  bool WaitFor(short events, Clock::time_point deadline) const { return WaitFor(fd_, events, deadline); }
  static bool WaitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
      // Rounded up: a wait of a millisecond polls for one, not for none.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd entry{fd, events, 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(left));
      if (ready > 0) return true;  // readable, writable, or hung up: the call tells
      if (ready < 0 && errno != EINTR) return false;
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::chrono::milliseconds timeout_;
  boost::beast::flat_buffer buffer_;  // bytes of the next answer already read
};

// One request on a connection of its own.
inline HttpResponse HttpRequest(std::uint16_t port, std::string_view method, std::string_view target,
                                const HttpHeaders& headers = {}, std::string_view body = {}) {
  HttpConnection connection(port);
  return connection.Request(method, target, headers, body);
}
inline HttpResponse HttpGet(std::uint16_t port, std::string_view target, const HttpHeaders& headers = {}) {
  return HttpRequest(port, "GET", target, headers);
}

}  // namespace tolvexap::testing
