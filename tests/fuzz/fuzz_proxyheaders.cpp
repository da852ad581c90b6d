// The headers a proxy or another page sends, over any bytes: the client
// named by X-Forwarded-For or Forwarded, and the origin CORS answers to.
// Input: lines; the first is the peer's address, then each line is a field,
// its first byte choosing which ('X' X-Forwarded-For, 'F' Forwarded, 'O'
// Origin) and the rest its value.
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/fields.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "embedded/cors.h"
#include "embedded/forwarded.h"
#include "fuzz/fuzz_fixture.h"

namespace {

namespace http = boost::beast::http;
using tolvexap::embedded::AddressBlock;
using tolvexap::embedded::CorsPolicy;
using tolvexap::embedded::TrustedProxies;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_proxyheaders: %s\n", what);
  std::abort();
}

struct Policies {
  TrustedProxies proxies;
  CorsPolicy cors;
  Policies() {
    for (const char* block : {"127.0.0.0/8", "10.0.0.0/8", "::1", "fd00::/8"}) {
      std::string error;
      const std::optional<AddressBlock> parsed = AddressBlock::Parse(block, error);
      if (!parsed) Fail("a fixed proxy block is refused");
      proxies.Add(*parsed);
    }
    std::string error;
    if (!cors.Allow("http://page.example:8000", error) || !cors.Allow("HTTPS://A.example:443", error)) {
      Fail("a fixed origin is refused");
    }
  }
};

// A field value Beast would hold: no line break, no NUL.
bool Storable(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tolvexap::fuzzing::TheFixture<Policies>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Policies& policies = tolvexap::fuzzing::TheFixture<Policies>();
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  std::size_t end = input.find('\n');
  const std::string_view peer = input.substr(0, end);
  http::fields request;
  bool forwarded = false;
  std::size_t origins = 0;
  while (end != std::string_view::npos) {
    const std::size_t start = end + 1;
    end = input.find('\n', start);
    const std::string_view line = input.substr(start, end == std::string_view::npos ? end : end - start);
    if (line.empty() || !Storable(line.substr(1))) continue;
    const std::string value(line.substr(1));
    switch (line.front()) {
      case 'X': request.insert("X-Forwarded-For", value); forwarded = true; break;
      case 'F': request.insert(http::field::forwarded, value); forwarded = true; break;
      case 'O': request.insert(http::field::origin, value); ++origins; break;
      default: break;
    }
  }

  // The client: the peer itself, or an address in its canonical text.
  const std::string client = policies.proxies.ClientAddress(request, peer);
  if (client != peer) {
    if (!forwarded) Fail("a client other than the peer without a forwarding field");
    const std::optional<boost::asio::ip::address> parsed_peer = tolvexap::embedded::ParseClientAddress(peer);
    if (!parsed_peer || !policies.proxies.Trusts(*parsed_peer)) Fail("an untrusted peer's word was taken");
    const std::optional<boost::asio::ip::address> parsed = tolvexap::embedded::ParseClientAddress(client);
    if (!parsed || parsed->to_string() != client) Fail("a client that is not an address in canonical text");
  }

  // CORS: nothing, or the one Origin the request sent, when it is listed.
  const std::string_view allowed = policies.cors.AllowedOrigin(request);
  if (!allowed.empty()) {
    if (allowed != "http://page.example:8000" && allowed != "https://a.example") Fail("an origin not listed");
    if (origins != 1) Fail("an origin allowed from a request with other than one Origin");
    if (std::string_view(request[http::field::origin].data(), request[http::field::origin].size()) != allowed) {
      Fail("an origin other than the one sent");
    }
  }

  // An origin normalises to a fixed point.
  if (origins == 1) {
    std::string error;
    const std::string sent(request[http::field::origin]);
    if (const std::optional<std::string> normal = tolvexap::embedded::NormalizeOrigin(sent, error)) {
      std::string again_error;
      const std::optional<std::string> again = tolvexap::embedded::NormalizeOrigin(*normal, again_error);
      if (!again || *again != *normal) Fail("a normalised origin is not its own normal form");
    }
  }
  return 0;
}
