#include "embedded/server.h"

#include <dirent.h>
#include <sys/resource.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "hostsetup/binding.h"
#include "embedded/handler_pool.h"
#include "embedded/service_notify.h"
#include "embedded/session.h"
#include "classlib/hostlog.h"
#include "web/webapp.h"

namespace tolvexap::embedded {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using beast::error_code;

// How often a stop looks whether the requests in flight are done.
constexpr std::chrono::milliseconds kStopPoll{10};
// How long accepting pauses when the process runs out of descriptors.
constexpr std::chrono::milliseconds kAcceptPause{100};
// How often a server whose connections fill the descriptor room looks again.
constexpr std::chrono::milliseconds kRoomPoll{20};

// The descriptors this process holds now, or 0 when it cannot tell.
std::size_t OpenDescriptors() {
  DIR* directory = ::opendir("/proc/self/fd");
  if (directory == nullptr) return 0;
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(directory)) count += entry->d_name[0] != '.' ? 1 : 0;
  ::closedir(directory);
  return count > 0 ? count - 1 : 0;  // less the listing's own
}

// What connections may take of the open-file limit: what is left once the
// descriptors held now and the reserve for the data files are set aside.
std::size_t DescriptorRoom(std::size_t reserve) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::size_t>::max();
  }
  const std::size_t kept = OpenDescriptors() + reserve;
  const auto allowed = static_cast<std::size_t>(limit.rlim_cur);
  if (allowed <= kept + kDescriptorsPerConnection) {
    throw std::runtime_error("the open-file limit (" + std::to_string(allowed) +
                             ") leaves no room for connections beside the " + std::to_string(kept) +
                             " descriptors the server holds and keeps for its data files");
  }
  return allowed - kept;
}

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

namespace http = beast::http;

// One scrape of the figures, or one probe of health: one request, its
// answer, then the connection closes. GET (or HEAD) /metrics and /healthz
// are what it answers.
class MetricsSession : public std::enable_shared_from_this<MetricsSession> {
 public:
  MetricsSession(tcp::socket&& socket, std::chrono::seconds timeout) : stream_(std::move(socket)), timeout_(timeout) {}

  void Run() {
    stream_.expires_after(timeout_);
    http::async_read(stream_, buffer_, request_, beast::bind_front_handler(&MetricsSession::on_read, shared_from_this()));
  }

 private:
  void on_read(error_code ec, std::size_t) {
    if (ec) return;
    response_.version(request_.version());
    response_.keep_alive(false);
    if (request_.target() == "/healthz") {
      AnswerHealth();
    } else {
      AnswerMetrics();
    }
    response_.prepare_payload();
    if (request_.method() == http::verb::head) response_.body().clear();
    http::async_write(stream_, response_, beast::bind_front_handler(&MetricsSession::on_write, shared_from_this()));
  }

  // 200 "ok" while a hit can count; 503 and the reason otherwise.
  void AnswerHealth() {
    response_.set(http::field::content_type, "text/plain");
    response_.set(http::field::cache_control, "no-store");
    if (request_.method() != http::verb::get && request_.method() != http::verb::head) {
      response_.result(http::status::method_not_allowed);
      response_.body() = "GET only\n";
      return;
    }
    const std::optional<std::string> problem = HealthProblem();
    response_.result(problem ? http::status::service_unavailable : http::status::ok);
    response_.body() = problem ? *problem + "\n" : "ok\n";
  }

  void AnswerMetrics() {
    const bool known = request_.target() == "/metrics";
    const bool method = request_.method() == http::verb::get || request_.method() == http::verb::head;
    std::optional<std::string> text;
    if (known && method) text = MetricsText();
    if (text) {
      response_.result(http::status::ok);
      response_.set(http::field::content_type, kMetricsContentType);
      response_.body() = std::move(*text);
    } else if (known && method) {
      response_.result(http::status::service_unavailable);
      response_.set(http::field::content_type, "text/plain");
      response_.body() = "The data directory's lock file cannot be used\n";
    } else {
      response_.result(known ? http::status::method_not_allowed : http::status::not_found);
      response_.set(http::field::content_type, "text/plain");
      response_.body() = known ? "GET only\n" : "Not found; the figures are at /metrics, health at /healthz\n";
    }
  }

  void on_write(error_code, std::size_t) {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  beast::tcp_stream stream_;
  std::chrono::seconds timeout_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  http::response<http::string_body> response_;
};

}  // namespace

// One I/O context per I/O thread: a connection lives on one of them, so its
// steps never contend for a shared queue with the other threads'.
struct Server::Impl {
  using WorkGuard = net::executor_work_guard<net::io_context::executor_type>;

  explicit Impl(const ServerOptions& options)
      : state(options),
        handler_pool(Application().MaxConnections(), kStallAge,
                     StoreInUseIsRemote() ? HandlerWake::kEveryJob : HandlerWake::kFewRunning) {
    for (unsigned i = 0; i < options.threads; ++i) {
      contexts.push_back(std::make_unique<net::io_context>(1));
      work.push_back(net::make_work_guard(*contexts.back()));
      // A timer opens the context's reactor now rather than with its first
      // connection, so that the room left for connections counts it
      net::steady_timer opens_reactor(*contexts.back());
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
    if (!options.metrics_host.empty()) {
      try {
        const tcp::endpoint metrics_endpoint(Resolve(options.metrics_host), options.metrics_port);
        metrics_acceptor.emplace(main);
        metrics_acceptor->open(metrics_endpoint.protocol());
        metrics_acceptor->set_option(net::socket_base::reuse_address(true));
        metrics_acceptor->bind(metrics_endpoint);
        metrics_acceptor->listen();
        metrics_bound = metrics_acceptor->local_endpoint();
      } catch (const boost::system::system_error& error) {
        // The code's message alone: what() adds Boost's source location.
        throw MetricsListenError(error.code().message());
      }
    }
    state.handlers = &handler_pool;
    state.handler_threads = Application().MaxConnections();
    // Last: everything the server holds for good is open by now
    reserved_descriptors = state.handler_threads * kDescriptorsPerRequest + kDescriptorSpare;
    state.descriptor_room = DescriptorRoom(reserved_descriptors);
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
  // the limit. While the open connections fill the descriptor room, new ones
  // wait to be accepted: the data files keep their reserve.
  void do_accept() {
    if (!acceptor->is_open()) return;
    if (state.descriptors.load(std::memory_order_relaxed) + kDescriptorsPerConnection > state.descriptor_room) {
      accept_pause->expires_after(kRoomPoll);
      accept_pause->async_wait([this](error_code) { do_accept(); });
      return;
    }
    net::io_context& context = *contexts[next_context];
    next_context = (next_context + 1) % contexts.size();
    acceptor->async_accept(context, [this](error_code ec, tcp::socket socket) { on_accept(ec, std::move(socket)); });
  }

  void on_accept(error_code ec, tcp::socket socket) {
    if (!acceptor->is_open()) return;
    if (ec) return on_accept_error(ec);
    accept_failing = false;
    if (state.connections.load(std::memory_order_relaxed) >= state.options.max_connections) {
      CountHostRefusal(503);
      RefuseConnection(std::move(socket), TooManyConnectionsAnswer(),
                       DescriptorCharge(state.descriptors, kDescriptorsPerRefusal));
    } else {
      StartSession(std::move(socket), state);
    }
    do_accept();
  }

  // Scrapes are few and small: served on the first context, one at a time
  // per connection, outside the connection limit.
  void do_accept_metrics() {
    if (!metrics_acceptor || !metrics_acceptor->is_open()) return;
    metrics_acceptor->async_accept([this](error_code ec, tcp::socket socket) {
      if (!metrics_acceptor->is_open()) return;
      if (!ec) std::make_shared<MetricsSession>(std::move(socket), state.options.request_timeout)->Run();
      do_accept_metrics();
    });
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
    if (const std::string failure = NotifyServiceManager("STOPPING=1"); !failure.empty()) ReportError(failure);
    stop_deadline = std::chrono::steady_clock::now() + kShutdownGrace;
    error_code ignored;
    acceptor->close(ignored);
    if (metrics_acceptor) metrics_acceptor->close(ignored);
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
  std::optional<tcp::acceptor> metrics_acceptor;
  tcp::endpoint metrics_bound;
  std::optional<net::steady_timer> accept_pause;
  std::optional<net::signal_set> signals;
  std::optional<net::steady_timer> stop_timer;
  std::size_t next_context = 0;
  bool accept_failing = false;
  std::size_t reserved_descriptors = 0;
  tcp::endpoint bound;
  std::chrono::steady_clock::time_point stop_deadline;
};

Server::Server(const ServerOptions& options) : impl_(std::make_unique<Impl>(options)) {}

Server::~Server() = default;

std::size_t Server::ConnectionCapacity() const {
  return std::min(impl_->state.options.max_connections, impl_->state.descriptor_room / kDescriptorsPerConnection);
}

std::size_t Server::ReservedDescriptors() const { return impl_->reserved_descriptors; }

namespace {

std::string UrlOf(const tcp::endpoint& endpoint) {
  const net::ip::address address = endpoint.address();
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(endpoint.port());
}

}  // namespace

std::string Server::Url() const { return UrlOf(impl_->bound); }

std::string Server::MetricsUrl() const { return impl_->metrics_acceptor ? UrlOf(impl_->metrics_bound) : std::string(); }

int Server::Run() {
  Impl& impl = *impl_;
  impl.do_accept();
  impl.do_accept_metrics();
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
