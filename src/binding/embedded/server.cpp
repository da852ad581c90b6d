#include "binding/embedded/server.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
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
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "binding/binding.h"
#include "binding/embedded/handler_pool.h"
#include "binding/embedded/request_adapter.h"
#include "classlib/hostlog.h"
#include "web/mustnotwait.h"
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
// How often a stop looks whether the requests in flight are done.
constexpr std::chrono::milliseconds kStopPoll{10};
// How long accepting pauses when the process runs out of descriptors.
constexpr std::chrono::milliseconds kAcceptPause{100};

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The answer to a connection past --max-connections, sent before closing it.
constexpr std::string_view kTooManyConnectionsBody =
    "<html><head><title>503 Service Unavailable</title></head>\r\n"
    "<body><h1>Service Unavailable</h1>\r\n<p>Too many connections; try again later.</p></body></html>\r\n";

const std::string& TooManyConnectionsAnswer() {
  static const std::string answer = "HTTP/1.1 503 Service Unavailable\r\n"
                                    "Content-Type: text/html\r\n"
                                    "Content-Length: " +
                                    std::to_string(kTooManyConnectionsBody.size()) +
                                    "\r\n"
                                    "Connection: close\r\n"
                                    "\r\n" +
                                    std::string(kTooManyConnectionsBody);
  return answer;
}

// Where requests may run, from the module's action table, read once. An
// action that never takes the lock only copies a fixed page, so handing it to
// another thread would cost more than running it; one whose first and only
// side effect is the lock is tried here, and handed over only when the lock
// is taken.
class ActionPlaces {
 public:
  ActionPlaces() {
    const TWebApplication::Lease lease = Application().TryAcquire();
    if (lease) actions_ = lease.Module().Actions();  // else everything goes to the handlers
  }

  // Where Dispatch's choice for path_info may run.
  TLockUse LockUseOf(std::string_view path_info) const {
    const TWebActionItem* chosen = ChooseAction(actions_, path_info);
    return chosen != nullptr ? chosen->lock_use : TLockUse::kWaits;
  }

 private:
  std::span<const TWebActionItem> actions_;
};

// What every connection shares. Outlives the I/O contexts, so that sessions
// destroyed with them can still count themselves out.
struct ServerState {
  explicit ServerState(const ServerOptions& server_options) : options(server_options) {}

  const ServerOptions options;
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> in_flight{0};    // requests read and not yet answered
  std::atomic<std::size_t> in_handlers{0};  // requests on the handler pool
  std::atomic<bool> stopping{false};
  HandlerPool* handlers = nullptr;  // where requests that may wait are answered
  const ActionPlaces action_places;
};

bool IsParserError(const error_code& ec) {
  return ec.category() == beast::http::make_error_code(beast::http::error::bad_target).category();
}

// Closes a connection politely: sends its fixed answer if it has one, stops
// sending, and drops what the peer still sends until it closes or the
// linger time is up.
class ClosingConnection : public std::enable_shared_from_this<ClosingConnection> {
 public:
  ClosingConnection(beast::tcp_stream stream, std::string_view answer) : stream_(std::move(stream)), answer_(answer) {}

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

  // Stop sending, then drain until the peer closes
  void do_shutdown() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    do_drain();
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
  std::array<char, 4096> discard_;
};

// One connection: reads a request, has it answered, writes the answer, and
// again while the connection is kept alive. One request at a time, so
// pipelined requests are answered in order. Its I/O context has one thread:
// no strand is needed.
class Session : public HandlerTask, public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, ServerState& state)
      : stream_(std::move(socket)), state_(state), buffer_(kReadBufferLimit) {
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

  // A whole request is here: route it, then have it answered
  void on_request() {
    state_.in_flight.fetch_add(1, std::memory_order_relaxed);
    reply_to_ = ReplyToOf(parser_->get());
    if (state_.stopping.load(std::memory_order_relaxed)) reply_to_.keep_alive = false;
    const Route route = MakeRequestFields(parser_->get(), state_.options.location, remote_addr_, fields_);
    parser_.reset();
    switch (route) {
      case Route::kNotFound:
        return answer_host_error(http::status::not_found, "No such path here.", reply_to_.keep_alive);
      case Route::kBadRequest:
        return answer_host_error(http::status::bad_request, "The request's path or headers cannot be accepted.",
                                 false);
      case Route::kDispatch:
        break;
    }

    // Every instance is in a handler: refused here and now, not queued
    if (Application().InUse() >= Application().MaxConnections()) {
      TWebApplication::AnswerTooBusy(response_);
      make_answer();
      return do_write();
    }

    switch (state_.action_places.LockUseOf(fields_.path_info)) {
      case TLockUse::kNone:
        // A fixed page: answered here, sparing two thread hand-overs
        answer();
        return do_write();
      case TLockUse::kFirstAndOnly:
        if (answer(/*no_wait=*/true)) return do_write();
        break;
      case TLockUse::kWaits:
        break;
    }

    // Handlers may wait for the lock: never on an I/O thread. The instance
    // is taken once a handler thread runs the request.
    state_.in_handlers.fetch_add(1, std::memory_order_relaxed);
    state_.handlers->Post({shared_from_this()});
  }

  // On a handler thread; the connection does nothing until it posts back.
  void RunHandler() override {
    answer();
    state_.in_handlers.fetch_sub(1, std::memory_order_relaxed);
    net::post(stream_.get_executor(), beast::bind_front_handler(&Session::do_write, shared_from_this()));
  }

  // Takes an instance, runs the application on it and builds the answer.
  // Fails with the 503 page only when every instance is in use. With
  // no_wait, a request whose lock is taken is left as it came (nothing has
  // been done yet) and false is returned, for a handler thread to run it.
  bool answer(bool no_wait = false) {
    try {
      TWebApplication::Lease lease = Application().TryAcquire();
      if (!lease) {
        TWebApplication::AnswerTooBusy(response_);
      } else if (no_wait) {
        // A copy: a taken lock leaves the fields to the handler thread
        TWebRequest request(fields_);
        const TMustNotWaitScope scope;
        Application().Run(lease, request, response_);
      } else {
        TWebRequest request(std::move(fields_));
        Application().Run(lease, request, response_);
      }
      // The instance goes back before the answer's bytes are copied
    } catch (const EWouldWait&) {
      // The instance is back already
      response_.Reset();
      return false;
    } catch (const std::exception& error) {
      response_.Reset();
      TWebApplication::AnswerError(response_, 500, error);
    }
    make_answer();
    return true;
  }

  // The framework's response becomes the Beast answer; the response is
  // ready for the next request.
  void make_answer() {
    try {
      MakeBeastResponse(response_, reply_to_, res_);
    } catch (const std::exception&) {
      MakeHostError(http::status::internal_server_error, "The answer could not be built.",
                    {reply_to_.version, false, reply_to_.head}, res_);
    }
    response_.Reset();
  }

  void answer_host_error(http::status status, std::string_view reason, bool keep_alive) {
    MakeHostError(status, reason, {reply_to_.version, keep_alive, reply_to_.head}, res_);
    do_write();
  }

  // Write the answer; a stopping server closes the connection after it
  void do_write() {
    if (state_.stopping.load(std::memory_order_relaxed) && res_.keep_alive()) res_.keep_alive(false);
    stream_.expires_after(state_.options.request_timeout);
    http::async_write(stream_, res_, beast::bind_front_handler(&Session::on_write, shared_from_this()));
  }

  void on_write(error_code ec, std::size_t) {
    state_.in_flight.fetch_sub(1, std::memory_order_relaxed);
    if (ec) return;
    if (!res_.keep_alive()) return do_close();
    do_read();
  }

  // An unreadable request: answer it, then close without reading on
  void reply_and_close(http::status status, std::string_view reason) {
    MakeHostError(status, reason, {parser_ ? parser_->get().version() : 11, false, false}, res_);
    parser_.reset();
    stream_.expires_after(state_.options.request_timeout);
    http::async_write(stream_, res_, beast::bind_front_handler(&Session::on_write_error_reply, shared_from_this()));
  }

  void on_write_error_reply(error_code ec, std::size_t) {
    if (ec) return;
    std::make_shared<ClosingConnection>(std::move(stream_), std::string_view())->Run();
  }

  void do_close() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  beast::tcp_stream stream_;
  ServerState& state_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string remote_addr_;
  // One request at a time: these belong to it, and are reused by the next.
  ReplyTo reply_to_;
  TRequestFields fields_;
  TWebResponse response_;
  Response res_;
};

}  // namespace

// One I/O context per I/O thread: a connection lives on one of them, so its
// steps never contend for a shared queue with the other threads'.
struct Server::Impl {
  using WorkGuard = net::executor_work_guard<net::io_context::executor_type>;

  explicit Impl(const ServerOptions& options)
      : state(options), handler_pool(Application().MaxConnections()) {
    for (unsigned i = 0; i < options.threads; ++i) {
      contexts.push_back(std::make_unique<net::io_context>(1));
      work.push_back(net::make_work_guard(*contexts.back()));
    }
    net::io_context& main = *contexts.front();
    acceptor.emplace(main);
    accept_pause.emplace(main);
    signals.emplace(main, SIGINT, SIGTERM);
    stop_timer.emplace(main);

    const tcp::endpoint endpoint(Resolve(options.host), options.port);
    acceptor->open(endpoint.protocol());
    acceptor->set_option(net::socket_base::reuse_address(true));
    acceptor->bind(endpoint);
    acceptor->listen(net::socket_base::max_listen_connections);
    bound = acceptor->local_endpoint();
    state.handlers = &handler_pool;
  }

  static net::ip::address Resolve(const std::string& host) {
    error_code ec;
    const net::ip::address address = net::ip::make_address(host, ec);
    if (!ec) return address;
    net::io_context context;
    tcp::resolver resolver(context);
    const tcp::resolver::results_type results = resolver.resolve(host, "");
    if (results.empty()) throw boost::system::system_error(net::error::host_not_found);
    return results.begin()->endpoint().address();
  }

  // Accept connections, each onto the next I/O context, refusing those past
  // the limit
  void do_accept() {
    net::io_context& context = *contexts[next_context];
    next_context = (next_context + 1) % contexts.size();
    acceptor->async_accept(context, [this](error_code ec, tcp::socket socket) { on_accept(ec, std::move(socket)); });
  }

  void on_accept(error_code ec, tcp::socket socket) {
    if (!acceptor->is_open()) return;
    if (ec) return on_accept_error(ec);
    accept_failing = false;
    if (state.connections.load(std::memory_order_relaxed) >= state.options.max_connections) {
      std::make_shared<ClosingConnection>(beast::tcp_stream(std::move(socket)), TooManyConnectionsAnswer())->Run();
    } else {
      std::make_shared<Session>(std::move(socket), state)->Run();
    }
    do_accept();
  }

  // Out of descriptors or memory: pause instead of spinning, say so once
  void on_accept_error(const error_code& ec) {
    if (!accept_failing) {
      ReportError("accepting a connection failed: " + ec.message() + "; retrying");
      accept_failing = true;
    }
    accept_pause->expires_after(kAcceptPause);
    accept_pause->async_wait([this](error_code) { do_accept(); });
  }

  // Wait for SIGINT or SIGTERM
  void do_wait_signal() {
    signals->async_wait([this](error_code ec, int) {
      if (ec) return;
      on_signal();
    });
  }

  void on_signal() {
    if (state.stopping.exchange(true)) return StopIo();  // the second signal
    stop_deadline = std::chrono::steady_clock::now() + kShutdownGrace;
    error_code ignored;
    acceptor->close(ignored);
    accept_pause->cancel();
    do_wait_signal();
    do_wait_in_flight();
  }

  // Stop once the requests in flight are answered, or the grace is over
  void do_wait_in_flight() {
    if (state.in_flight.load() == 0 || std::chrono::steady_clock::now() >= stop_deadline) return StopIo();
    stop_timer->expires_after(kStopPoll);
    stop_timer->async_wait([this](error_code) { do_wait_in_flight(); });
  }

  void StopIo() {
    for (auto& context : contexts) context->stop();
  }

  static void RunIo(net::io_context& context) {
    for (;;) {
      try {
        context.run();
        return;
      } catch (const std::exception& error) {
        ReportError(std::string("unexpected error on an I/O thread: ") + error.what());
      }
    }
  }

  ServerState state;
  // Joined by Run while the contexts still exist: its threads post to them.
  HandlerPool handler_pool;
  std::vector<std::unique_ptr<net::io_context>> contexts;
  std::vector<WorkGuard> work;
  // On the first context, with the rest of the listening side.
  std::optional<tcp::acceptor> acceptor;
  std::optional<net::steady_timer> accept_pause;
  std::optional<net::signal_set> signals;
  std::optional<net::steady_timer> stop_timer;
  std::size_t next_context = 0;
  bool accept_failing = false;
  tcp::endpoint bound;
  std::chrono::steady_clock::time_point stop_deadline;
};

Server::Server(const ServerOptions& options) : impl_(std::make_unique<Impl>(options)) {}

Server::~Server() = default;

std::string Server::Url() const {
  const net::ip::address address = impl_->bound.address();
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(impl_->bound.port());
}

int Server::Run() {
  Impl& impl = *impl_;
  impl.do_accept();
  impl.do_wait_signal();

  std::vector<std::thread> threads;
  threads.reserve(impl.contexts.size() - 1);
  for (std::size_t i = 1; i < impl.contexts.size(); ++i) {
    threads.emplace_back([&context = *impl.contexts[i]] { Impl::RunIo(context); });
  }
  Impl::RunIo(*impl.contexts.front());
  for (std::thread& thread : threads) thread.join();

  // The I/O has stopped; requests still in handlers get the rest of the grace
  while (impl.state.in_handlers.load() > 0 && std::chrono::steady_clock::now() < impl.stop_deadline) {
    std::this_thread::sleep_for(kStopPoll);
  }
  if (const std::size_t left = impl.state.in_handlers.load(); left > 0) {
    ReportError("stopping with " + std::to_string(left) + " requests still in handlers");
    std::_Exit(EXIT_FAILURE);
  }
  impl.handler_pool.Join();
  return EXIT_SUCCESS;
}

}  // namespace tolvexap::embedded
