/*
 * Turns an HTTP request into the fields the application reads and its answer into a message ready
 * to write. TExchange::Begin checks Host, settles the client address and lets MakeRequestFields
 * split the target; a refusal there is answered by MakeHostError, anything else goes through Serve
 * and MakeBeastResponse. State left in the exchange lets Complete or Refuse finish without the
 * request. AnswerBody::writer runs later, while the answer is being written, and draws on the
 * stream the response handed over. The exchange and the Response are reused, so old values are
 * cleared or overwritten.
 */
#include "embedded/request_adapter.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <algorithm>
#include <cstdint>
#include <system_error>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "hostsetup/binding.h"
#include "classlib/hostlog.h"
#include "classlib/streams.h"
#include "classlib/text.h"

namespace tolvexap::embedded {
namespace {

// Beast's string_view is not the standard one in every Boost we build with,
// and older ones do not convert.
template <class View>
std::string_view Std(View view) {
  // Borrows the characters: the result is valid only as long as the message they belong to.
  return {view.data(), view.size()};
}

// %XX escapes decoded, as a server hands the path to its modules. A broken
// escape or a NUL is refused.
bool PercentDecode(std::string_view in, std::string& out) {
  // The NUL check comes after decoding, so %00 is caught too. out is changed only on success.
  std::optional<std::string> decoded = PercentDecoded(in);
  if (!decoded || decoded->find('\0') != std::string::npos) return false;
  out = std::move(*decoded);
  return true;
}

// The path of an absolute-form target ("http://host/path") or the target
// itself.
std::string_view OriginForm(std::string_view target) {
  if (target.empty() || target.front() == '/') return target;
  const std::size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return target;
  const std::size_t path = target.find_first_of("/?", scheme_end + 3);
  if (path == std::string_view::npos) return "/";
  return target.substr(path);
}

// A value with a line break or NUL could forge lines wherever it is copied
// (the access log). Beast's parser refuses them already; this keeps the
// promise independent of it.
bool IsSafeHeaderValue(std::string_view value) { return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

bool CopyHeader(const Request& request, http::field field, std::string& out) {
  // An absent field reads as an empty value, so out is emptied and does not keep the previous
  // request's header.
  const std::string_view value = Std(request[field]);
  if (!IsSafeHeaderValue(value)) return false;
  out.assign(value);
  return true;
}

// Colon and brackets are missing on purpose: they delimit the port and an IPv6 address, and
// IsValidHostValue handles them itself.
bool IsHostChar(char c) {
  if (IsAlnum(c)) return true;
  return std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
}

// host [ ":" port ], the host a name, an IPv4 address or a bracketed IPv6
// one; empty is allowed (a target without an authority).
bool IsValidHostValue(std::string_view value) {
  std::size_t port_colon = value.rfind(':');
  if (!value.empty() && value.front() == '[') {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos) return false;
    for (const char c : value.substr(1, close - 1)) {
      if (!IsHostChar(c) && c != ':') return false;
    }
    // Replaces the colon found by rfind, which may lie inside the address. "[::1]:8080" has its
    // bracket at 4 and so its port colon at 5; "[::1]" has no port; "[::1]x" is refused.
    port_colon = close + 1 < value.size() ? close + 1 : std::string_view::npos;
    if (port_colon != std::string_view::npos && value[port_colon] != ':') return false;
  } else {
    // Without a colon this covers the whole value. In "a:b:80" the last colon starts the port, and
    // the one left in "a:b" is refused.
    for (const char c : value.substr(0, port_colon)) {
      if (!IsHostChar(c)) return false;
    }
  }
  if (port_colon == std::string_view::npos) return true;
  const std::string_view port = value.substr(port_colon + 1);
  // A colon with nothing behind it passes, as in "example:".
  return port.empty() || IsDigits(port);
}

http::status StatusOf(int code) {
  // Beast takes no status above three digits, so a code outside 100 to 999 becomes a 500.
  if (code < 100 || code > 999) return http::status::internal_server_error;
  return static_cast<http::status>(code);
}

}  // namespace

void AnswerBody::writer::init(boost::beast::error_code& ec) {
  ec = {};
  if (body_.stream == nullptr) return;
  left_ = body_.stream_length;
  // An image drawn in memory is sent from its own buffer, in the same
  // pieces, not copied into one.
  if (const auto* memory = dynamic_cast<const TMemoryStream*>(body_.stream.get())) {
    const auto at = static_cast<std::uint64_t>(body_.stream->Position());
    // The first test keeps the unsigned subtraction from wrapping. A buffer with fewer than left_
    // bytes falls through to the reading path, where get reports the shortfall.
    if (at <= memory->MemorySize() && memory->MemorySize() - at >= left_) {
      memory_ = memory->Memory() + at;
      return;
    }
  }
  // A short answer gets a buffer of its own size: 10000 bytes take 10000, not 65536. For an empty
  // one nothing is allocated, since get returns before reading.
  piece_size_ = static_cast<std::size_t>(std::min<std::uint64_t>(left_, kPieceSize));
  if (piece_size_ > 0) piece_ = std::make_unique_for_overwrite<char[]>(piece_size_);
}

// Each call yields the next buffer and whether more follows. The read path reuses piece_, so a
// buffer must be written out before the next call.
boost::optional<std::pair<AnswerBody::writer::const_buffers_type, bool>> AnswerBody::writer::get(
    boost::beast::error_code& ec) {
  ec = {};
  if (body_.stream == nullptr) return {{const_buffers_type(body_.text.data(), body_.text.size()), false}};
  if (left_ == 0) return boost::none;
  if (memory_ != nullptr) {
    // 150000 bytes go out as 65536, 65536 and 18928, the last with the flag false.
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(left_, kPieceSize));
    const std::uint8_t* at = memory_;
    memory_ += piece;
    left_ -= piece;
    return {{const_buffers_type(at, piece), left_ > 0}};
  }
  // Never asks for more than left_, so bytes of the stream beyond the announced length are not
  // sent. Read may deliver less than wanted; the next call asks for the rest.
  const auto want = static_cast<std::int64_t>(std::min<std::uint64_t>(left_, piece_size_));
  const std::int64_t got = body_.stream->Read(piece_.get(), want);
  if (got <= 0) {
    ReportError("an answer's stream ended " + std::to_string(left_) + " bytes before its length; connection closed");
    ec = std::make_error_code(std::errc::io_error);
    return boost::none;
  }
  left_ -= static_cast<std::uint64_t>(got);
  return {{const_buffers_type(piece_.get(), static_cast<std::size_t>(got)), left_ > 0}};
}

std::string NormalizeLocation(std::string_view location) {
  // "app/" becomes "/app"; "/" becomes "", which MakeRequestFields takes as no prefix to strip.
  std::string result(location);
  while (!result.empty() && result.back() == '/') result.pop_back();
  if (!result.empty() && result.front() != '/') result.insert(result.begin(), '/');
  return result;
}

Route MakeRequestFields(const Request& request, std::string_view location, std::string_view remote_addr,
                        TRequestFields& fields) {
  const std::string_view target = OriginForm(Std(request.target()));
  // Split before decoding, so an escaped question mark (%3F) stays part of the path.
  const std::size_t question = target.find('?');
  const std::string_view raw_path = target.substr(0, question);

  // Path info: what follows the location, with its leading "/"
  std::string& path = fields.path_info;
  if (!PercentDecode(raw_path, path)) return Route::kBadRequest;
  if (!location.empty()) {
    // Compares the decoded path, so "/%61pp/x" lies inside "/app". The next character must be "/"
    // or the end: "/app" and "/app/x" match, "/application" does not. The size test first keeps
    // both accesses in range.
    const bool inside = path.size() >= location.size() && std::string_view(path).substr(0, location.size()) == location &&
                        (path.size() == location.size() || path[location.size()] == '/');
    if (!inside) return Route::kNotFound;
    path.erase(0, location.size());
  }

  // Everything else as received
  fields.method.assign(Std(request.method_string()));
  if (question == std::string_view::npos) {
    fields.query.clear();
  } else {
    // Further question marks stay in the query: "/a?b?c" gives "b?c".
    fields.query.assign(target.substr(question + 1));
  }
  fields.remote_addr.assign(remote_addr);
  fields.remote_host.clear();
  if (!CopyHeader(request, http::field::user_agent, fields.user_agent) ||
      !CopyHeader(request, http::field::from, fields.from) ||
      !CopyHeader(request, http::field::referer, fields.referer)) {
    return Route::kBadRequest;
  }
  return Route::kDispatch;
}

bool HasValidHost(const Request& request) {
  const std::size_t hosts = request.count(http::field::host);
  // The count decides first, because request[] shows only the first of several Host fields. Two
  // are refused even when equal.
  if (hosts == 0) return request.version() < 11;
  return hosts == 1 && IsValidHostValue(Std(request[http::field::host]));
}

ReplyTo ReplyToOf(const Request& request) {
  // An HTTP/1.0 message cannot be framed by a transfer coding: whatever was
  // read as its body, the connection cannot be trusted past it
  const bool framing_faulty = request.version() < 11 && request.count(http::field::transfer_encoding) > 0;
  return {request.version(), request.keep_alive() && !framing_faulty, request.method() == http::verb::head};
}

void MakeBeastResponse(TWebResponse& response, const ReplyTo& reply_to, Response& out) {
  // Drops the header fields only; version, status and body are set anew below.
  out.clear();
  out.version(reply_to.version);
  out.result(StatusOf(response.StatusCode()));
  if (!response.ContentType().empty()) out.set(http::field::content_type, response.ContentType());
  // insert keeps repeated names as separate fields, which several Set-Cookie headers need; set
  // would replace the earlier one.
  for (const auto& [name, value] : response.CustomHeaders()) out.insert(name, value);

  AnswerBody::value_type& body = out.body();
  body.text.clear();
  body.stream.reset();
  bool keep_alive = reply_to.keep_alive;
  if (!response.HasContentLength()) {
    keep_alive = false;
  } else if (reply_to.head) {
    out.content_length(static_cast<std::uint64_t>(response.ContentLength()));
  } else {
    if (response.ContentStream() != nullptr) {
      body.stream_length = static_cast<std::uint64_t>(response.ContentLength());
      body.stream = response.TakeContentStream();
    } else {
      // Copied, because TExchange resets the response before out is written.
      body.text.assign(response.Content());
    }
    out.content_length(AnswerBody::size(body));
  }
  // Needs the version set above: Beast writes the Connection field according to it, "close" for
  // HTTP/1.1 or "keep-alive" for HTTP/1.0, where these differ from the default.
  out.keep_alive(keep_alive);
}

void MakeHostError(http::status status, std::string_view reason, const ReplyTo& reply_to, Response& out) {
  const std::string_view title = Std(http::obsolete_reason(status));
  const std::string code = std::to_string(static_cast<unsigned>(status));
  out.clear();
  out.version(reply_to.version);
  out.result(status);
  out.set(http::field::content_type, "text/html");
  AnswerBody::value_type& answer = out.body();
  // A stream left from an earlier answer would take precedence over the text in both size and the
  // writer.
  answer.stream.reset();
  std::string& body = answer.text;
  body.assign("<html><head><title>").append(code).append(" ").append(title);
  body.append("</title></head>\r\n<body><h1>").append(title).append("</h1>\r\n<p>");
  body.append(reason).append("</p></body></html>\r\n");
  // Set before the text is dropped for HEAD, so that HEAD announces the same length as GET.
  out.content_length(body.size());
  if (reply_to.head) body.clear();
  out.keep_alive(reply_to.keep_alive);
}

bool TExchange::Begin(const Request& request, std::string_view location, std::string_view remote_addr,
                      Response& out) {
  // Comes first, since the refusals below need it, and is stored because Complete and Refuse get
  // no request.
  reply_to_ = ReplyToOf(request);
  if (!HasValidHost(request)) {
    MakeHostError(http::status::bad_request, "The request needs exactly one valid Host header.",
                  {reply_to_.version, false, reply_to_.head}, out);
    return true;
  }
  // The client: the peer, or whom a proxy it trusts names
  std::string forwarded_client;
  if (proxies_ != nullptr && !proxies_->Empty()) {
    forwarded_client = proxies_->ClientAddress(request, remote_addr);
    // Points into the local string, which lasts until MakeRequestFields has copied the address
    // into fields_.
    remote_addr = forwarded_client;
  }
  // Stored as a view for AddCorsFields, so what it points to must live until the exchange has
  // answered, also through Complete or Refuse.
  allowed_origin_ = cors_ != nullptr ? cors_->AllowedOrigin(request) : std::string_view();
  switch (MakeRequestFields(request, location, remote_addr, fields_)) {
    case Route::kNotFound:
      MakeHostError(http::status::not_found, "No such path here.", reply_to_, out);
      return true;
    case Route::kBadRequest:
      // Closes the connection, unlike the 404 above, which keeps it if the request allowed that.
      MakeHostError(http::status::bad_request, "The request's path or headers cannot be accepted.",
                    {reply_to_.version, false, reply_to_.head}, out);
      return true;
    case Route::kDispatch:
      break;
  }
  return Serve(TWait::MustNot(), out);
}

// Works on what Begin stored, so it must follow a Begin that returned false, before the next Begin
// overwrites that state.
void TExchange::Complete(TWait wait, Response& out) { Serve(wait, out); }

void TExchange::Refuse(Response& out) {
  TWebApplication::AnswerTooBusy(response_);
  MakeBeastResponse(response_, reply_to_, out);
  AddCorsFields(out);
  response_.Reset();
}

// Must run after MakeBeastResponse, which clears the header fields.
void TExchange::AddCorsFields(Response& out) const {
  if (cors_ == nullptr) return;
  if (!allowed_origin_.empty()) out.set(http::field::access_control_allow_origin, allowed_origin_);
  // Sent even when no origin was allowed, so that a cache does not reuse this answer for another
  // origin.
  if (cors_->Varies()) out.set(http::field::vary, "Origin");
}

bool TExchange::Serve(TWait wait, Response& out) {
  try {
    // Returns before the reset and leaves out without an answer; fields_ stays filled for
    // Complete.
    if (Application().Serve(fields_, response_, wait) == TServed::kWouldWait) return false;
    MakeBeastResponse(response_, reply_to_, out);
    AddCorsFields(out);
  } catch (const std::exception&) {
    // Overwrites whatever was half built in out, and closes the connection.
    MakeHostError(http::status::internal_server_error, "The answer could not be built.",
                  {reply_to_.version, false, reply_to_.head}, out);
  }
  // Ready for the next request.
  response_.Reset();
  return true;
}

void HandleRequest(const Request& request, std::string_view location, std::string_view remote_addr, Response& out) {
  TExchange exchange;
  if (!exchange.Begin(request, location, remote_addr, out)) exchange.Complete(TWait::For(kQueueTimeout), out);
}

}  // namespace tolvexap::embedded
