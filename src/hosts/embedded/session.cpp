#include "embedded/session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "hostsetup/binding.h"
#include "embedded/request_adapter.h"
#include "web/webapp.h"

namespace tolvexap::embedded {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using beast::error_code;

// Unparsed bytes a connection may hold: a full header block and then some.
constexpr std::size_t kReadBufferLimit = 2 * kHeaderLimit;
constexpr std::size_t kFirstRead = 4096;
// After an error answer the peer may still be sending (a body we refused):
// its bytes are read and dropped for this long, so that closing does not
// reset the connection before the peer has read the answer.
constexpr std::chrono::seconds kLingerTime{2};

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

bool IsParserError(const error_code& ec) {
  return ec.category() == beast::http::make_error_code(beast::http::error::bad_target).category();
}

// How long a closing connection waits for the peer.
enum class Linger {
  kNone,            // closed once the answer is sent and what arrived is dropped
  kUntilPeerCloses  // dropping what still comes, for at most kLingerTime
};
// What a close without linger reads and drops of what has already arrived.
constexpr int kReadyReads = 16;

// Closes a connection: sends its fixed answer if it has one, stops sending,
// and drops what the peer sends, so that closing with unread bytes does not
// reset the connection before the peer has read the answer. Its descriptors
// stay charged until it is gone.
class ClosingConnection : public std::enable_shared_from_this<ClosingConnection> {
 public:
  ClosingConnection(beast::tcp_stream stream, std::string_view answer, Linger linger, DescriptorCharge charge)
      : stream_(std::move(stream)), answer_(answer), linger_(linger), charge_(std::move(charge)) {}

  void Run() {
    net::dispatch(stream_.get_executor(), beast::bind_front_handler(&ClosingConnection::do_write, shared_from_this()));
  }

 private:
  // Send the fixed answer, if any
  void do_write() {
    stream_.expires_after(kLingerTime);
    if (answer_.empty()) return do_shutdown();
    net::async_write(stream_, net::buffer(answer_.data(), answer_.size()),
                     beast::bind_front_handler(&ClosingConnection::on_write, shared_from_this()));
  }

  void on_write(error_code ec, std::size_t) {
    if (ec) return;
    do_shutdown();
  }

  // Stop sending, then drain until the peer closes, or only what is there
  void do_shutdown() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (linger_ == Linger::kNone) return drop_ready();
    do_drain();
  }

  void drop_ready() {
    error_code ec;
    stream_.socket().non_blocking(true, ec);
    for (int i = 0; i < kReadyReads && !ec; ++i) stream_.socket().read_some(net::buffer(discard_), ec);
  }

  void do_drain() {
    stream_.async_read_some(net::buffer(discard_),
                            beast::bind_front_handler(&ClosingConnection::on_drain, shared_from_this()));
  }

  void on_drain(error_code ec, std::size_t) {
    if (ec) return;  // end of stream or linger time up: the socket closes with us
    do_drain();
  }

  beast::tcp_stream stream_;
  std::string_view answer_;
  Linger linger_;
  DescriptorCharge charge_;
  std::array<char, 4096> discard_;
};

// One connection: reads a request, has it answered, writes the answer, and
// again while the connection is kept alive. One request at a time, so
// pipelined requests are answered in order. Its I/O context has one thread:
// no strand is needed.
class Session : public HandlerTask, public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, ServerState& state)
      : stream_(std::move(socket)),
        state_(state),
        charge_(state.descriptors, kDescriptorsPerConnection),
        buffer_(kReadBufferLimit),
        exchange_(state.options.cors, state.options.trusted_proxies) {
    state_.connections.fetch_add(1, std::memory_order_relaxed);
    error_code ec;
    stream_.socket().set_option(tcp::no_delay(true), ec);
    const tcp::endpoint peer = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      net::ip::address address = peer.address();
      if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
      }
      remote_addr_ = address.to_string();
    }
  }
  ~Session() { state_.connections.fetch_sub(1, std::memory_order_relaxed); }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void Run() { net::dispatch(stream_.get_executor(), beast::bind_front_handler(&Session::do_read, shared_from_this())); }

 private:
  // Wait for a request: the idle limit applies until its first byte
  void do_read() {
    if (state_.stopping.load(std::memory_order_relaxed)) return do_close();
    if (buffer_.size() > 0) return do_read_header();  // pipelined: already here
    stream_.expires_after(state_.options.idle_timeout);
    stream_.async_read_some(buffer_.prepare(kFirstRead),
                            beast::bind_front_handler(&Session::on_first_bytes, shared_from_this()));
  }

  void on_first_bytes(error_code ec, std::size_t bytes) {
    if (ec) return;  // idle too long, or the peer is gone
    buffer_.commit(bytes);
    do_read_header();
  }

  // Read the header block: from here on the request limit applies
  void do_read_header() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    stream_.expires_after(state_.options.request_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Session::on_read_header, shared_from_this()));
  }

  void on_read_header(error_code ec, std::size_t) {
    if (ec) return on_read_error(ec);
    // Without chunked as the last coding the body's end cannot be found
    if (parser_->get().count(http::field::transfer_encoding) > 0 && !parser_->chunked()) {
      return reply_and_close(http::status::bad_request, "The request's transfer coding is not supported.");
    }
    if (parser_->is_done()) return on_request();
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) return do_continue();
    do_read_body();
  }

  // A client that waits for leave to send its body gets it
  void do_continue() {
    net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                     beast::bind_front_handler(&Session::on_continue, shared_from_this()));
  }

  void on_continue(error_code ec, std::size_t) {
    if (ec) return;
    do_read_body();
  }

  // Read the body (the actions ignore it, but it must be consumed)
  void do_read_body() {
    http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&Session::on_read_body, shared_from_this()));
  }

  void on_read_body(error_code ec, std::size_t) {
    if (ec) return on_read_error(ec);
    on_request();
  }

  void on_read_error(const error_code& ec) {
    if (ec == http::error::end_of_stream) return do_close();
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return reply_and_close(http::status::request_header_fields_too_large,
                             "The request's header block is larger than 8 KiB.");
    }
    if (ec == http::error::body_limit) {
      return reply_and_close(http::status::payload_too_large, "The request's body is larger than 1 MiB.");
    }
    if (IsParserError(ec)) return reply_and_close(http::status::bad_request, "The request is malformed.");
    // Timed out or the network failed: nobody to answer
  }

  // A whole request is here: served now if it need not wait, else queued
  // for the handler pool
  void on_request() {
    state_.in_flight.fetch_add(1, std::memory_order_relaxed);
    const bool answered = exchange_.Begin(parser_->get(), state_.options.location, remote_addr_, res_);
    parser_.reset();
    if (answered) return do_write();
    do_queue();
  }

  // Queue for a handler thread, which may wait: never an I/O thread. A full
  // queue is the one refusal
  void do_queue() {
    const std::size_t bound = state_.handler_threads + state_.options.queue_limit;
    if (state_.in_handlers.fetch_add(1, std::memory_order_relaxed) >= bound) {
      state_.in_handlers.fetch_sub(1, std::memory_order_relaxed);
      exchange_.Refuse(res_);
      return do_write();
    }
    queued_until_ = TWait::Clock::now() + state_.options.queue_timeout;
    state_.handlers->Post({shared_from_this()});
  }

  // On a handler thread; the connection does nothing until it posts back.
  // A request that waited in the queue past --queue-timeout is refused as
  // a full queue refuses: its client has waited long enough.
  void RunHandler() override {
    if (TWait::Clock::now() >= queued_until_) {
      exchange_.Refuse(res_);
    } else {
      exchange_.Complete(TWait::Until(queued_until_), res_);
    }
    state_.in_handlers.fetch_sub(1, std::memory_order_relaxed);
    net::post(stream_.get_executor(), beast::bind_front_handler(&Session::do_write, shared_from_this()));
  }

  // Write the answer; a stopping server closes the connection after it
  void do_write() {
    if (state_.stopping.load(std::memory_order_relaxed) && res_.keep_alive()) res_.keep_alive(false);
    stream_.expires_after(state_.options.request_timeout);
    http::async_write(stream_, res_, beast::bind_front_handler(&Session::on_write, shared_from_this()));
  }

  void on_write(error_code ec, std::size_t) {
    state_.in_flight.fetch_sub(1, std::memory_order_relaxed);
    res_.body().stream.reset();  // its file is not held while the connection idles
    if (ec) return;
    if (!res_.keep_alive()) return do_close();
    do_read();
  }

  // An unreadable request: answer it, then close without reading on
  void reply_and_close(http::status status, std::string_view reason) {
    CountHostRefusal(static_cast<int>(status));
    MakeHostError(status, reason, {parser_ ? parser_->get().version() : 11, false, false}, res_);
    parser_.reset();
    stream_.expires_after(state_.options.request_timeout);
    http::async_write(stream_, res_, beast::bind_front_handler(&Session::on_write_error_reply, shared_from_this()));
  }

  void on_write_error_reply(error_code ec, std::size_t) {
    if (ec) return;
    std::make_shared<ClosingConnection>(std::move(stream_), std::string_view(), Linger::kUntilPeerCloses,
                                        std::move(charge_))
        ->Run();
  }

  void do_close() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  beast::tcp_stream stream_;
  ServerState& state_;
  DescriptorCharge charge_;  // goes with the socket
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string remote_addr_;
  // One request at a time: these belong to it, and are reused by the next.
  TExchange exchange_;
  TWait::Clock::time_point queued_until_;
  Response res_;
};

}  // namespace

void StartSession(tcp::socket&& socket, ServerState& state) { std::make_shared<Session>(std::move(socket), state)->Run(); }

void RefuseConnection(tcp::socket&& socket, std::string_view answer, DescriptorCharge charge) {
  std::make_shared<ClosingConnection>(beast::tcp_stream(std::move(socket)), answer, Linger::kNone, std::move(charge))
      ->Run();
}

}  // namespace tolvexap::embedded
