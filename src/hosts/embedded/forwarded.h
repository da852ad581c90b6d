// The client behind a proxy: the peers whose word on the client is taken
// (--trusted-proxy), and the client a request from one of them names in
// X-Forwarded-For or Forwarded. A peer that is not trusted is its own
// client, whatever it sends.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/fields.hpp>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvexap::embedded {

// An IPv4 or IPv6 network: an address and how many of its leading bits
// count. An IPv4 block holds no IPv6 address and the other way round.
class AddressBlock {
 public:
  // "10.0.0.0/8", "2001:db8::/32", or a bare address (/32, /128). nullopt,
  // with why in error, for anything else, bits set past the prefix included.
  static std::optional<AddressBlock> Parse(std::string_view text, std::string& error);

  bool Contains(const boost::asio::ip::address& address) const;

 private:
  AddressBlock() = default;

  bool v6_ = false;
  std::array<unsigned char, 16> bytes_{};  // an IPv4 block uses the first 4
  unsigned prefix_ = 0;
};

class TrustedProxies {
 public:
  void Add(const AddressBlock& block) { blocks_.push_back(block); }
  bool Empty() const { return blocks_.empty(); }
  bool Trusts(const boost::asio::ip::address& address) const;

  // The client of a request that came from peer: peer itself unless it is
  // trusted. From a trusted peer, the right-most address of X-Forwarded-For
  // that is not trusted itself (the left-most when all are), or without
  // that header the same of Forwarded's for= nodes. An entry on the way that
  // is no address (malformed, "unknown", an obfuscated identifier), or a
  // Forwarded field that does not parse, leaves the peer: nothing better is
  // known. The address comes back in its canonical text.
  std::string ClientAddress(const boost::beast::http::fields& request, std::string_view peer) const;

 private:
  // Each node as an address, or nullopt for one that is none.
  using Nodes = std::vector<std::optional<boost::asio::ip::address>>;
  std::optional<boost::asio::ip::address> RightmostUntrusted(const Nodes& nodes) const;

  std::vector<AddressBlock> blocks_;
};

// An address as a proxy writes it (no zone), an IPv4-mapped IPv6 one as
// IPv4, as the server sees its peers; nullopt when text is none.
std::optional<boost::asio::ip::address> ParseClientAddress(std::string_view text);

}  // namespace tolvexap::embedded
