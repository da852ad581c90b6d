// The embedded server's request adapter without a network: how a Beast
// request becomes the framework's fields and a TWebResponse a Beast answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "embedded/request_adapter.h"
#include "classlib/streams.h"

namespace tolvexap::embedded {
namespace {

// Version 11 is Beast's number for HTTP/1.1, which requires a Host field.
Request MakeRequest(http::verb method, const std::string& target) {
  Request request(method, target, 11);
  request.set(http::field::host, "example.org");
  return request;
}

TEST(EmbeddedAdapterTest, TargetSplitsIntoPathInfoAndQuery) {
  struct Case {
    const char* target;
    const char* location;
    Route route;
    const char* path_info;
    const char* query;
  };
  // The query starts at the first question mark and later ones belong to it. A location matches
  // whole path segments, so /counterx is not under /counter; /counter alone gives an empty
  // path_info, while /counter/ gives "/".
  const Case cases[] = {
      {"/text?5", "", Route::kDispatch, "/text", "5"},
      {"/text", "", Route::kDispatch, "/text", ""},
      {"/text?", "", Route::kDispatch, "/text", ""},
      {"/text?a=5&b=6?c", "", Route::kDispatch, "/text", "a=5&b=6?c"},
      // The path is decoded as a server hands it to a module; the query is not
      {"/t%65xt?%41", "", Route::kDispatch, "/text", "%41"},
      {"/te%zzxt", "", Route::kBadRequest, "", ""},
      {"/text%2", "", Route::kBadRequest, "", ""},
      {"/a%00b", "", Route::kBadRequest, "", ""},
      {"http://example.org/text?5", "", Route::kDispatch, "/text", "5"},
      {"http://example.org", "", Route::kDispatch, "/", ""},
      {"/counter/text?1", "/counter", Route::kDispatch, "/text", "1"},
      {"/counter?1", "/counter", Route::kDispatch, "", "1"},
      {"/counter/", "/counter", Route::kDispatch, "/", ""},
      {"/counterx/text", "/counter", Route::kNotFound, "", ""},
      {"/text", "/counter", Route::kNotFound, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " under '" + c.location + "'");
    TRequestFields fields;
    const Route route = MakeRequestFields(MakeRequest(http::verb::get, c.target), c.location, "192.0.2.1", fields);
    ASSERT_EQ(route, c.route);
    // For a refused target the empty strings in the table are placeholders; what fields then holds
    // is not checked.
    if (route != Route::kDispatch) continue;
    EXPECT_EQ(fields.path_info, c.path_info);
    EXPECT_EQ(fields.query, c.query);
  }
}

TEST(EmbeddedAdapterTest, ClientFieldsAreCopiedAsReceived) {
  Request request = MakeRequest(http::verb::post, "/dmy?1");
  // Two bytes of UTF-8, a percent sequence and a byte that is not valid UTF-8 must all arrive
  // unchanged: header values are neither decoded nor converted.
  request.set(http::field::user_agent, "M\xc3\xb6zilla %41 \xff");
  request.set(http::field::from, "visitor@example.org");
  request.set(http::field::referer, "http://example.org/?q=%20");
  TRequestFields fields;
  ASSERT_EQ(MakeRequestFields(request, "", "192.0.2.1", fields), Route::kDispatch);
  EXPECT_EQ(fields.method, "POST");
  EXPECT_EQ(fields.remote_addr, "192.0.2.1");
  // The adapter is given an address and no name, so the host name stays empty.
  EXPECT_EQ(fields.remote_host, "");
  EXPECT_EQ(fields.user_agent, "M\xc3\xb6zilla %41 \xff");
  EXPECT_EQ(fields.from, "visitor@example.org");
  EXPECT_EQ(fields.referer, "http://example.org/?q=%20");

  // A value that would break a log line is refused, whoever built it
  request.set(http::field::referer, "a\r\nIP = 6.6.6.6");
  EXPECT_EQ(MakeRequestFields(request, "", "192.0.2.1", fields), Route::kBadRequest);
}

TEST(EmbeddedAdapterTest, AnHttp11RequestNeedsOneWellFormedHost) {
  struct Case {
    unsigned version;
    std::vector<const char*> hosts;
    bool valid;
  };
  // A missing Host is accepted in HTTP/1.0 but not in 1.1, while two are refused in both. A port
  // is digits after one colon, and an IPv6 address needs both its brackets.
  const Case cases[] = {
      {11, {"example.org"}, true},
      {11, {"example.org:8080"}, true},
      {11, {"127.0.0.1"}, true},
      {11, {"[2001:db8::1]:80"}, true},
      {11, {""}, true},  // a target without an authority
      {11, {}, false},
      {10, {}, true},
      {11, {"a", "b"}, false},
      {10, {"a", "b"}, false},
      {11, {"a b"}, false},
      {11, {"a/b"}, false},
      {11, {"user@a"}, false},
      {11, {"a:80x"}, false},
      {11, {"a:1:2"}, false},
      {11, {"[::1"}, false},
      {11, {"[::1]x"}, false},
  };
  for (const Case& c : cases) {
    Request request(http::verb::get, "/text", c.version);
    std::string trace = std::to_string(c.version);
    for (const char* host : c.hosts) {
      // insert adds a field beside one of the same name. set would replace it, and the cases with
      // two hosts would be sent with one.
      request.insert(http::field::host, host);
      trace.append(" [").append(host).append("]");
    }
    SCOPED_TRACE(trace);
    EXPECT_EQ(HasValidHost(request), c.valid);

    // The host refuses it itself, before any handler, and ends the connection
    if (!c.valid) {
      Response out;
      TExchange exchange;
      // True means the answer in out is already complete and no handler needs to run.
      ASSERT_TRUE(exchange.Begin(request, "", "127.0.0.1", out));
      EXPECT_EQ(out.result(), http::status::bad_request);
      // HTTP/1.1 keeps the connection open by default, so closing it has to be stated in the
      // answer.
      EXPECT_FALSE(out.keep_alive());
    }
  }
}

TEST(EmbeddedAdapterTest, AnHttp10RequestWithATransferCodingIsNotKept) {
  Request request(http::verb::post, "/text", 10);
  request.set(http::field::connection, "keep-alive");
  // HTTP/1.0 closes by default and is kept here because the client asked for it. This first check
  // shows that the transfer coding below is what changes the result.
  EXPECT_TRUE(ReplyToOf(request).keep_alive);
  request.set(http::field::transfer_encoding, "chunked");
  EXPECT_FALSE(ReplyToOf(request).keep_alive);

  // In HTTP/1.1 the coding frames the body and the connection stays
  Request chunked(http::verb::post, "/text", 11);
  chunked.set(http::field::host, "x");
  chunked.set(http::field::transfer_encoding, "chunked");
  EXPECT_TRUE(ReplyToOf(chunked).keep_alive);
}

TEST(EmbeddedAdapterTest, LocationIsNormalised) {
  EXPECT_EQ(NormalizeLocation(""), "");
  // The root becomes the empty string, the same as no location. The normal form has a leading
  // slash and no trailing one, which is how the routing cases above write their locations.
  EXPECT_EQ(NormalizeLocation("/"), "");
  EXPECT_EQ(NormalizeLocation("counter"), "/counter");
  EXPECT_EQ(NormalizeLocation("/counter/"), "/counter");
  EXPECT_EQ(NormalizeLocation("/a/b//"), "/a/b");
}

std::unique_ptr<TMemoryStream> StreamOf(const std::string& bytes, std::int64_t position) {
  auto stream = std::make_unique<TMemoryStream>();
  stream->Write(bytes.data(), static_cast<std::int64_t>(bytes.size()));
  // Writing leaves the position at the end, so without this the answer would find nothing to read.
  stream->SetPosition(position);
  return stream;
}

// What writing out sends as its body, piece by piece as the serializer asks
// for them; the largest piece and the writer's error beside it.
struct Written {
  std::string body;
  std::size_t largest_piece = 0;
  boost::beast::error_code error;
};
// Drives the writer as a serializer would: init once, then get until it returns nothing, says no
// more follows, or sets an error. Bytes collected before an error are kept, so a test can check
// how far a failed write came.
Written WrittenBody(const Response& out) {
  Written written;
  AnswerBody::writer writer(out.base(), out.body());
  writer.init(written.error);
  while (!written.error) {
    const auto piece = writer.get(written.error);
    if (!piece) break;
    written.body.append(static_cast<const char*>(piece->first.data()), piece->first.size());
    written.largest_piece = std::max(written.largest_piece, piece->first.size());
    // The second half of the pair says whether another piece follows.
    if (!piece->second) break;
  }
  return written;
}

TEST(EmbeddedAdapterTest, ResponseCarriesStatusTypeLengthHeadersAndBody) {
  TWebResponse response;
  response.SetStatusCode(503);
  response.SetContentType("image/png");
  response.SetCustomHeader("Cache-Control", "no-cache");
  response.SetCustomHeader("X-Second", "2");
  response.SetContent("ignored once a stream is set");
  // Starting at position 3 leaves seven of the ten bytes, "3456789", hence the length of 7 below.
  // The stream also takes precedence over the content string set before it.
  response.SetContentStream(StreamOf("0123456789", 3));
  Response out;
  out.body().text = "left over from the last answer";
  // The braces hold the HTTP version, whether the connection may be kept, and whether the request
  // was a HEAD. out still has text from an earlier answer, which must not reach the new body.
  MakeBeastResponse(response, {11, true, false}, out);

  EXPECT_EQ(out.result_int(), 503u);
  EXPECT_EQ(out[http::field::content_type], "image/png");
  EXPECT_EQ(out[http::field::cache_control], "no-cache");
  EXPECT_EQ(out["X-Second"], "2");
  // The stream from its position to its end, taken over by the answer
  EXPECT_EQ(response.ContentStream(), nullptr);
  EXPECT_EQ(WrittenBody(out).body, "3456789");
  EXPECT_EQ(out[http::field::content_length], "7");
  EXPECT_TRUE(out.keep_alive());
}

TEST(EmbeddedAdapterTest, AStreamIsWrittenInBoundedPiecesAndAShortOneFailsTheWrite) {
  // Five whole pieces and a rest of 123 bytes, so both the full size and a short last piece are
  // exercised.
  std::string bytes(5 * AnswerBody::kPieceSize + 123, '\0');
  // i * 7 alone repeats every 256 bytes; adding i / 1000 shifts the pattern along the stream, so
  // pieces that were swapped or sent twice would show.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 1000);
  TWebResponse response;
  response.SetContentStream(StreamOf(bytes, 0));
  Response out;
  MakeBeastResponse(response, {11, true, false}, out);
  EXPECT_EQ(out[http::field::content_length], std::to_string(bytes.size()));
  const Written whole = WrittenBody(out);
  EXPECT_FALSE(whole.error);
  EXPECT_EQ(whole.body, bytes);
  EXPECT_EQ(whole.largest_piece, AnswerBody::kPieceSize);

  // A stream that ends before the length it promised: the write fails
  // rather than leave the client waiting for the rest
  response.SetContentStream(StreamOf(bytes, 0));
  MakeBeastResponse(response, {11, true, false}, out);
  // Raised after the answer was made, so the writer expects ten bytes more than the stream has.
  // The error must come after all the real bytes have been handed over.
  out.body().stream_length += 10;
  const Written short_one = WrittenBody(out);
  EXPECT_TRUE(short_one.error);
  EXPECT_EQ(short_one.body, bytes);
}

TEST(EmbeddedAdapterTest, HeadKeepsTheLengthAndLeavesTheStreamUnread) {
  TWebResponse response;
  response.SetContentStream(StreamOf("0123456789", 0));
  Response out;
  MakeBeastResponse(response, {11, true, true}, out);
  EXPECT_EQ(out[http::field::content_length], "10");
  EXPECT_EQ(WrittenBody(out).body, "");
  // Unlike an answer with a body, a HEAD leaves the stream with the response, and its position
  // shows that the length was found without using the stream up.
  ASSERT_NE(response.ContentStream(), nullptr);
  EXPECT_EQ(response.ContentStream()->Position(), 0);
}

TEST(EmbeddedAdapterTest, AnEmptyBodyHasNoLengthAndEndsTheConnection) {
  TWebResponse response;
  Response out;
  MakeBeastResponse(response, {11, true, false}, out);
  EXPECT_EQ(out.count(http::field::content_length), 0u);
  EXPECT_EQ(out[http::field::content_type], "text/html");
  // Keeping the connection was allowed, but without a length the client learns where the body ends
  // from the close, so the answer has to end the connection.
  EXPECT_FALSE(out.keep_alive());

  // Text bodies are measured in bytes
  response.SetContent("000000042");
  // Reuses out from the empty answer: the length, version and connection setting must all be set
  // anew, or the closing from before would remain.
  MakeBeastResponse(response, {10, true, false}, out);
  EXPECT_EQ(out[http::field::content_length], "9");
  EXPECT_EQ(WrittenBody(out).body, "000000042");
  EXPECT_EQ(out.version(), 10u);
  EXPECT_TRUE(out.keep_alive());
}

TEST(EmbeddedAdapterTest, HostErrorsAreHtmlWithALength) {
  Response out;
  MakeHostError(http::status::payload_too_large, "Too big.", {11, false, false}, out);
  EXPECT_EQ(out.result(), http::status::payload_too_large);
  EXPECT_EQ(out[http::field::content_type], "text/html");
  // Compared with the body as actually written, so the test does not depend on the wording of the
  // page around the message.
  EXPECT_EQ(out[http::field::content_length], std::to_string(WrittenBody(out).body.size()));
  EXPECT_NE(WrittenBody(out).body.find("Too big."), std::string::npos);
  EXPECT_FALSE(out.keep_alive());

  MakeHostError(http::status::not_found, "Nowhere.", {11, true, true}, out);
  EXPECT_EQ(WrittenBody(out).body, "");
  // Even with no body sent, a HEAD reports the length that a GET would have had.
  EXPECT_NE(out[http::field::content_length], "0");
  EXPECT_TRUE(out.keep_alive());
}

}  // namespace
}  // namespace tolvexap::embedded
