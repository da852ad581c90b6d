// A small blocking HTTP/1.1 client over one loopback connection, with bounded
// waits, for well-formed requests and for raw, hostile bytes alike.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

namespace tolvexap::reliability {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// One parsed answer. A default-made value doubles as the failure result, so callers test ok before
// trusting the rest; status and headers may already be filled when the body did not arrive.
struct HttpResponse {
  bool ok = false;  // a whole response arrived
  int status = 0;
  // A repeated header keeps only its last value.
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;

  // The name must be given in lower case, since the lookup is exact. An absent header and an empty
  // one both give an empty string.
  std::string Header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

inline bool IsNineDigits(std::string_view text) {
  return text.size() == 9 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Owns one socket and the bytes read from it but not yet consumed. Copying is deleted because two
// owners would close the same descriptor.
class HttpConnection {
 public:
  HttpConnection() = default;
  // The result of connecting is dropped here; IsOpen() tells whether it worked.
  explicit HttpConnection(std::uint16_t port) { Connect(port); }
  ~HttpConnection() { Close(); }
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool Connect(std::uint16_t port) {
    // Reconnecting releases the earlier descriptor first.
    Close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    // Without TCP_NODELAY a small write could be held back until earlier data is acknowledged.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A peer that stops reading must not block a test forever.
    const timeval send_limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      Close();
      return false;
    }
    // Leftovers of an earlier connection must not be parsed as the start of a new response.
    // Close() keeps them, so Received() still works after it.
    buffer_.clear();
    return true;
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool IsOpen() const { return fd_ >= 0; }

  // False when the peer is gone.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return; SIGPIPE would by default
      // end the test process.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      // send may take only part of the bytes, so the loop goes on with the rest.
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // One request with Host and the given extra header lines (each ending in
  // CR LF), then its response.
  HttpResponse Request(std::string_view method, std::string_view target, std::string_view extra_headers = "",
                       milliseconds timeout = milliseconds(10000)) {
    std::string request;
    request.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    request.append(extra_headers).append("\r\n");
    if (!Send(request)) return {};
    // An answer to HEAD can carry Content-Length without a body; waiting for one would run into
    // the time-out.
    return ReadResponse(method == "HEAD", timeout);
  }

  // Reads one response; ok is false on close, time-out or bad framing.
  HttpResponse ReadResponse(bool head = false, milliseconds timeout = milliseconds(10000)) {
    HttpResponse response;
    // One deadline spans head and body, so a peer that trickles bytes cannot extend the wait.
    const auto deadline = Clock::now() + timeout;
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(deadline)) return response;
    }
    const std::string head_text = buffer_.substr(0, end);
    // Whatever follows the blank line stays buffered: the body, and perhaps the next response.
    buffer_.erase(0, end + 4);
    if (head_text.rfind("HTTP/1.", 0) != 0 || head_text.size() < 12) return response;
    // In "HTTP/1.1 200" the code starts at index 9 and ends at 12, hence the minimum length
    // checked above.
    response.status = std::atoi(head_text.c_str() + 9);
    std::size_t at = head_text.find("\r\n");
    // Each pass starts at the CR LF before a header line, so the status line is skipped; the last
    // line has no CR LF after it and runs to the end.
    while (at != std::string::npos) {
      const std::size_t next = head_text.find("\r\n", at + 2);
      const std::string line = head_text.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = line.substr(colon + 1);
        // For a value of spaces alone the search gives npos, and the erase empties it.
        value.erase(0, value.find_first_not_of(' '));
        response.headers[name] = value;
      }
      at = next;
    }
    if (head || response.status == 204 || response.status == 304) {
      response.ok = true;
      return response;
    }
    // Chunked framing is tried first because HTTP lets it override Content-Length.
    if (response.Header("transfer-encoding").find("chunked") != std::string::npos) {
      if (!ReadChunked(response.body, deadline)) return response;
    } else if (!response.Header("content-length").empty()) {
      const std::size_t length = std::strtoul(response.Header("content-length").c_str(), nullptr, 10);
      while (buffer_.size() < length) {
        if (!Fill(deadline)) return response;
      }
      response.body = buffer_.substr(0, length);
      buffer_.erase(0, length);
    } else {
      // Delimited by close.
      while (Fill(deadline)) {
      }
      response.body = std::move(buffer_);
      // A moved-from string has an unspecified value, so it is emptied explicitly.
      buffer_.clear();
    }
    response.ok = true;
    return response;
  }

  // Waits until the peer closes, at most `timeout`; whatever arrived meanwhile
  // is left in Received(). True when it closed (EOF or reset).
  bool WaitForClose(milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      const int left = static_cast<int>(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count());
      pollfd p{fd_, POLLIN, 0};
      // At least 1 ms: a negative time-out would make poll wait forever.
      const int ready = ::poll(&p, 1, std::max(left, 1));
      if (ready <= 0) continue;
      char chunk[16384];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      // Zero is an orderly end, negative an error such as a reset. Pending data has to be drained
      // before either shows.
      if (n <= 0) return true;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    return false;
  }

  const std::string& Received() const { return buffer_; }

 private:
  // Appends what arrives before the deadline; false on close or time-out.
  bool Fill(Clock::time_point deadline) {
    if (fd_ < 0) return false;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    // Less than a whole millisecond left counts as expired.
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  // Decodes "5 CR LF hello CR LF 0 CR LF CR LF" to "hello", leaving later bytes buffered.
  bool ReadChunked(std::string& body, Clock::time_point deadline) {
    for (;;) {
      std::size_t line_end;
      while ((line_end = buffer_.find("\r\n")) == std::string::npos) {
        if (!Fill(deadline)) return false;
      }
      // Parsing stops at the first non-hex character, so "1a;x=1" gives 26 and the extension is
      // ignored.
      const std::size_t size = std::strtoul(buffer_.c_str(), nullptr, 16);
      buffer_.erase(0, line_end + 2);
      // The extra 2 are the CR LF after the data; for the zero chunk they are the closing empty
      // line.
      while (buffer_.size() < size + 2) {
        if (!Fill(deadline)) return false;
      }
      body.append(buffer_, 0, size);
      buffer_.erase(0, size + 2);
      if (size == 0) return true;  // no trailers expected
    }
  }

  // -1 means no connection.
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace tolvexap::reliability
