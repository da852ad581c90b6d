// Raw bytes as the embedded server reads them from a connection: Beast's
// request parser with the server's limits, fed in pieces, then the server's
// adapter for each whole request, pipelined ones included. No input may
// crash, and nothing a client sends may put a line break into the fields
// handed to the core (the access log would grow a forged line) or into a
// response header. The client a proxy names in X-Forwarded-For or Forwarded
// is always an address in its canonical text, and a CORS answer names only
// an origin that was allowed.
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/asio/buffer.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hostsetup/binding.h"
#include "embedded/request_adapter.h"
#include "fuzz_fixture.h"

namespace {

namespace http = boost::beast::http;
using tolvexap::embedded::Request;
using tolvexap::embedded::Response;

[[noreturn]] void Fail(const char* what, std::string_view detail = "") {
  std::fprintf(stderr, "fuzz_embedded_request: %s [%.*s]\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

struct Fixture {
  tolvexap::fuzzing::CounterDataDir dir;
  // Every peer and every node trusted but one network, so that both
  // headers are read to their ends and the walk stops somewhere.
  tolvexap::embedded::TrustedProxies proxies;
  tolvexap::embedded::CorsPolicy cors;
  Fixture() {
    tolvexap::StartApplication();
    std::string error;
    for (const char* block : {"0.0.0.0/1", "128.0.0.0/2", "224.0.0.0/3", "::/1", "c000::/3", "f000::/4"}) {
      proxies.Add(*tolvexap::embedded::AddressBlock::Parse(block, error));
    }
    cors.Allow("http://page.example:8000", error);
    cors.Allow("https://x", error);
  }
};

void CheckClientPolicies(const Request& request) {
  const Fixture& fixture = tolvexap::fuzzing::TheFixture<Fixture>();
  const std::string client = fixture.proxies.ClientAddress(request, "127.0.0.1");
  const auto address = tolvexap::embedded::ParseClientAddress(client);
  if (!address || address->to_string() != client) Fail("the client is no address in its canonical text", client);

  const std::string_view allowed = fixture.cors.AllowedOrigin(request);
  if (!allowed.empty() && allowed != "http://page.example:8000" && allowed != "https://x") {
    Fail("an origin allowed that was not", allowed);
  }
}

void CheckRequest(const Request& request) {
  CheckClientPolicies(request);

  // The fields as the core would get them: no line break may survive.
  tolvexap::TRequestFields fields;
  const auto route = tolvexap::embedded::MakeRequestFields(request, "", "127.0.0.1", fields);
  if (route == tolvexap::embedded::Route::kDispatch) {
    for (const std::string* value : {&fields.user_agent, &fields.from, &fields.referer, &fields.remote_addr,
                                     &fields.remote_host}) {
      if (HasLineBreak(*value)) Fail("a line break reaches the core", *value);
    }
  }

  // The whole road: an answer with a sane status and framing.
  Response out;
  tolvexap::embedded::HandleRequest(request, "", "127.0.0.1", out);
  const unsigned status = out.result_int();
  if (status < 200 || status > 599) Fail("odd status");
  for (const auto& field : out) {
    if (HasLineBreak(field.name_string()) || HasLineBreak(field.value())) Fail("line break in a response header");
  }
  if (request.method() != http::verb::head && out.has_content_length()) {
    const auto length = out[http::field::content_length];
    if (std::to_string(tolvexap::embedded::AnswerBody::size(out.body())) != length) {
      Fail("Content-Length differs from the body");
    }
  }
  if (status == 200 && request.target().substr(0, 5) == "/text" &&
      (request.target().size() == 5 || request.target()[5] == '?') && request.method() != http::verb::head) {
    const std::string& body = out.body().text;
    if (body.size() != 9 || body.find_first_not_of("0123456789") != std::string::npos) Fail("/text body", body);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tolvexap::fuzzing::TheFixture<Fixture>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return -1;
  tolvexap::fuzzing::TheFixture<Fixture>();
  // The first byte: how many bytes each read hands the parser (1..64).
  const std::size_t piece = static_cast<std::size_t>(data[0] % 64) + 1;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  // Requests one after another on one connection, as a pipelining client
  // would send them; a parse error ends the connection.
  for (int requests = 0; requests < 16 && !input.empty(); ++requests) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(tolvexap::embedded::kHeaderLimit);
    parser.body_limit(tolvexap::embedded::kBodyLimit);
    boost::beast::error_code ec;
    std::string pending;
    std::size_t offered = 0;
    while (!parser.is_done()) {
      // Like a read buffer: unconsumed bytes plus the next piece.
      const std::size_t take = std::min(piece, input.size() - offered);
      pending.append(input.substr(offered, take));
      offered += take;
      const bool at_end = offered == input.size();
      const std::size_t used = parser.put(boost::asio::buffer(pending), ec);
      pending.erase(0, used);
      if (ec == http::error::need_more) {
        ec = {};
        if (at_end) {
          parser.put_eof(ec);
          if (ec || !parser.is_done()) return 0;
        }
        continue;
      }
      if (ec) return 0;
      if (at_end && used == 0 && !parser.is_done()) {
        parser.put_eof(ec);
        if (ec || !parser.is_done()) return 0;
      }
    }
    CheckRequest(parser.get());
    input.remove_prefix(offered - pending.size());
  }
  return 0;
}
