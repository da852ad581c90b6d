// The embedded server's request adapter: a Beast request becomes the
// framework's TRequestFields, a TWebResponse becomes a Beast response, and
// TExchange takes one request through the application. It knows nothing of
// sockets or threads, so tests and fuzzers drive the same road as the
// sessions, which only read, call it and write.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/optional/optional.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "embedded/cors.h"
#include "embedded/forwarded.h"
#include "classlib/streams.h"
#include "web/webapp.h"
#include "web/webrequest.h"

namespace tolvexap::embedded {

namespace http = boost::beast::http;

// The body of an answer: a text, or a stream read piece by piece while it
// is written, so that an answer of any size holds one piece in memory.
struct AnswerBody {
  // How much of a stream is held at once.
  static constexpr std::size_t kPieceSize = 64 * 1024;

  struct value_type {
    std::string text;                 // the body when there is no stream
    std::unique_ptr<TStream> stream;  // else its bytes from its position on,
    std::uint64_t stream_length = 0;  // this many of them
  };

  static std::uint64_t size(const value_type& body) {
    return body.stream != nullptr ? body.stream_length : body.text.size();
  }

  // Beast's body writer. A stream that ends before its length fails the
  // write: the Content-Length already sent cannot be kept.
  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}

    void init(boost::beast::error_code& ec);
    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec);

   private:
    const value_type& body_;
    std::uint64_t left_ = 0;
    const std::uint8_t* memory_ = nullptr;  // a memory stream's bytes, sent from where they are
    std::unique_ptr<char[]> piece_;
    std::size_t piece_size_ = 0;
  };
};

using Request = http::request<http::string_body>;
using Response = http::response<AnswerBody>;

// Limits the parser enforces on every request.
inline constexpr std::uint32_t kHeaderLimit = 8 * 1024;
inline constexpr std::uint64_t kBodyLimit = 1024 * 1024;
// How long a request may wait for a web module instance once it could not
// be served without waiting (--queue-timeout's default).
inline constexpr std::chrono::seconds kQueueTimeout{10};

// What becomes of a request before any handler sees it.
enum class Route {
  kDispatch,   // fields are filled: hand them to the application
  kNotFound,   // the path lies outside the location
  kBadRequest  // a path or header value we refuse to pass on
};

// The location as --location gives it, in the form MakeRequestFields wants:
// a leading "/", no trailing "/", "" for the root.
std::string NormalizeLocation(std::string_view location);

// Fills fields from request: the method, the path after location (percent-
// decoded, with its leading "/"), the query after the first "?" as sent, the
// peer's address, no host name, and User-Agent, From and Referer as
// received. Fields of a refused request are unspecified.
// REQUIRES: location is normalised (NormalizeLocation).
Route MakeRequestFields(const Request& request, std::string_view location, std::string_view remote_addr,
                        TRequestFields& fields);

// Whether request names its host as HTTP/1.1 requires: one Host field
// with a host and perhaps a port; an HTTP/1.0 one may have none.
bool HasValidHost(const Request& request);

// What an answer must match of the request it answers. An HTTP/1.0 request
// with a Transfer-Encoding is answered, but its connection is not kept.
struct ReplyTo {
  unsigned version = 11;  // 10 or 11
  bool keep_alive = false;
  bool head = false;  // headers only
};
ReplyTo ReplyToOf(const Request& request);

// Turns response into out: status, Content-Type, Content-Length when the
// framework has a length, the custom headers, and the body: the text, or the
// stream itself, taken over from response and read from its position to its
// end as out is written. For HEAD the headers stay, the body is left out and
// the stream is neither taken nor read. A response without a length closes
// the connection, since nothing else could end its body.
// Reuses out's text storage; may throw (out is then unspecified).
void MakeBeastResponse(TWebResponse& response, const ReplyTo& reply_to, Response& out);

// One of the host's own answers (400, 404, 413, 431, 500, 503): a short HTML
// page naming the status, with reason (plain text, no markup) below it.
void MakeHostError(http::status status, std::string_view reason, const ReplyTo& reply_to, Response& out);

// One request's way through the application, in at most two steps: Begin
// on a thread that must not wait, and Complete, only when Begin left the
// request unanswered, where waiting is allowed. Reused request after
// request.
class TExchange {
 public:
  // Neither answers to other origins nor clients behind proxies.
  TExchange() = default;
  // The application's answers say what cors allows; the client is the one
  // a peer that proxies trusts names. REQUIRES: both outlive the exchange.
  TExchange(const CorsPolicy& cors, const TrustedProxies& proxies) : cors_(&cors), proxies_(&proxies) {}

  // Answers what the host refuses itself (a missing or bad Host, a path
  // outside the location, a header value it will not pass on), else serves
  // the request without waiting. True when out holds the answer.
  // remote_addr is the peer's address.
  // REQUIRES: location is normalised (NormalizeLocation).
  bool Begin(const Request& request, std::string_view location, std::string_view remote_addr, Response& out);
  // Serves the request Begin left, waiting for an instance until wait's
  // deadline (then the 503 page).
  void Complete(TWait wait, Response& out);
  // Answers the request Begin left with the framework's 503 page, since
  // there is no room to wait.
  void Refuse(Response& out);

 private:
  bool Serve(TWait wait, Response& out);
  // The CORS fields of an answer of the application's.
  void AddCorsFields(Response& out) const;

  const CorsPolicy* cors_ = nullptr;
  const TrustedProxies* proxies_ = nullptr;
  std::string_view allowed_origin_;  // the request's, seen by Begin
  ReplyTo reply_to_;
  TRequestFields fields_;
  TWebResponse response_;
};

// Begin, then Complete on the same thread when needed: the whole road of one
// request without a network, for tests and fuzzers.
void HandleRequest(const Request& request, std::string_view location, std::string_view remote_addr, Response& out);

}  // namespace tolvexap::embedded
