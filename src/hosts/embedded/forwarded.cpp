#include "embedded/forwarded.h"

#include <boost/beast/core/string.hpp>
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

#include "classlib/text.h"

namespace tolvexap::embedded {
namespace {

namespace ip = boost::asio::ip;

template <class View>
std::string_view Std(View view) {
  return {view.data(), view.size()};
}

std::string_view TrimSpace(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The address as written, IPv4-mapped or not; no zone, which means
// nothing once a proxy has passed it on.
std::optional<ip::address> ParseAddressText(std::string_view text) {
  if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  const ip::address address = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

// A node's port: a number, or an obfuscated one ("_" and letters, digits,
// ".", "_", "-").
bool IsNodePort(std::string_view port) {
  if (IsDigits(port)) return port.size() <= 5;
  if (port.size() < 2 || port.front() != '_') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) {
    return IsAlnum(c) || c == '.' || c == '_' ||
           c == '-';
  });
}

// A node as Forwarded writes it: an IPv4 address or a bracketed IPv6 one,
// either perhaps with a port. "unknown" and obfuscated identifiers
// ("_hidden") are no address.
std::optional<ip::address> ParseNode(std::string_view node) {
  std::string_view host = node;
  bool bracketed = false;
  if (!node.empty() && node.front() == '[') {
    const std::size_t close = node.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view rest = node.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !IsNodePort(rest.substr(1)))) return std::nullopt;
    host = node.substr(1, close - 1);
    bracketed = true;
  } else if (const std::size_t colon = node.find(':'); colon != std::string_view::npos) {
    if (!IsNodePort(node.substr(colon + 1))) return std::nullopt;
    host = node.substr(0, colon);
  }
  const std::optional<ip::address> address = ParseAddressText(host);
  if (!address || address->is_v6() != bracketed) return std::nullopt;
  return ParseClientAddress(host);
}

// An entry of X-Forwarded-For: a bare address, or one with a port as some
// proxies write it.
std::optional<ip::address> ParseForwardedForEntry(std::string_view entry) {
  if (std::optional<ip::address> address = ParseClientAddress(entry)) return address;
  return ParseNode(entry);
}

bool IsTokenChar(char c) {
  if (IsAlnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The for= value of each element of one Forwarded field, "" for an element
// without one; false when the field does not parse: elements separated by
// ",", pairs token=value separated by ";", a value a token or a quoted
// string. Empty elements, as lists allow, are skipped.
bool ParseForwardedFors(std::string_view text, std::vector<std::string>& fors) {
  std::size_t i = 0;
  const auto skip_space = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  };
  const auto token = [&] {
    const std::size_t start = i;
    while (i < text.size() && IsTokenChar(text[i])) ++i;
    return text.substr(start, i - start);
  };
  for (;;) {
    // One element: pairs up to the next "," or the end
    std::string element_for;
    bool has_for = false;
    int pairs = 0;
    for (;;) {
      skip_space();
      if (i < text.size() && text[i] != ',' && text[i] != ';') {
        const std::string_view name = token();
        if (name.empty() || i >= text.size() || text[i] != '=') return false;
        ++i;
        std::string value;
        if (i < text.size() && text[i] == '"') {
          for (++i;; ++i) {
            if (i >= text.size()) return false;
            if (text[i] == '"') break;
            if (text[i] == '\\' && ++i >= text.size()) return false;
            value.push_back(text[i]);
          }
          ++i;
        } else {
          value.assign(token());
          if (value.empty()) return false;
        }
        if (boost::beast::iequals(name, "for")) {
          if (has_for) return false;
          has_for = true;
          element_for = std::move(value);
        }
        ++pairs;
        skip_space();
      }
      if (i >= text.size() || text[i] == ',') break;
      if (text[i] != ';') return false;
      ++i;
    }
    if (pairs > 0) fors.push_back(has_for ? std::move(element_for) : std::string());
    if (i >= text.size()) return true;
    ++i;  // the ","
  }
}

}  // namespace

std::optional<ip::address> ParseClientAddress(std::string_view text) {
  std::optional<ip::address> address = ParseAddressText(text);
  if (address && address->is_v6() && address->to_v6().is_v4_mapped()) {
    address = ip::make_address_v4(ip::v4_mapped, address->to_v6());
  }
  return address;
}

std::optional<AddressBlock> AddressBlock::Parse(std::string_view text, std::string& error) {
  const std::size_t slash = text.find('/');
  const std::optional<ip::address> address = ParseAddressText(text.substr(0, slash));
  if (!address) {
    error = "'" + std::string(text.substr(0, slash)) + "' is not an IPv4 or IPv6 address";
    return std::nullopt;
  }
  AddressBlock block;
  block.v6_ = address->is_v6();
  const unsigned bits = block.v6_ ? 128 : 32;
  block.prefix_ = bits;
  if (slash != std::string_view::npos) {
    const std::string_view length = text.substr(slash + 1);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), value);
    if (!IsDigits(length) || ec != std::errc() || end != length.data() + length.size() || value > bits) {
      error = "the prefix length after '/' must be 0 to " + std::to_string(bits);
      return std::nullopt;
    }
    block.prefix_ = value;
  }
  if (block.v6_) {
    block.bytes_ = address->to_v6().to_bytes();
  } else {
    const ip::address_v4::bytes_type v4 = address->to_v4().to_bytes();
    std::copy(v4.begin(), v4.end(), block.bytes_.begin());
  }

  // Bits past the prefix would be ignored: say which network was meant
  AddressBlock network = block;
  for (unsigned bit = network.prefix_; bit < bits; ++bit) {
    network.bytes_[bit / 8] = static_cast<unsigned char>(network.bytes_[bit / 8] & ~(0x80u >> (bit % 8)));
  }
  if (network.bytes_ != block.bytes_) {
    std::string network_text;
    if (block.v6_) {
      network_text = ip::address_v6(network.bytes_).to_string();
    } else {
      network_text = ip::address_v4({network.bytes_[0], network.bytes_[1], network.bytes_[2], network.bytes_[3]})
                         .to_string();
    }
    error = std::string(text) + " has bits set past its prefix; the network is " + network_text + "/" +
            std::to_string(block.prefix_);
    return std::nullopt;
  }
  return block;
}

bool AddressBlock::Contains(const ip::address& address) const {
  if (address.is_v6() != v6_) return false;
  std::array<unsigned char, 16> bytes{};
  if (v6_) {
    bytes = address.to_v6().to_bytes();
  } else {
    const ip::address_v4::bytes_type v4 = address.to_v4().to_bytes();
    std::copy(v4.begin(), v4.end(), bytes.begin());
  }
  const unsigned whole = prefix_ / 8;
  if (!std::equal(bytes.begin(), bytes.begin() + whole, bytes_.begin())) return false;
  if (prefix_ % 8 == 0) return true;
  const auto mask = static_cast<unsigned char>(0xffu << (8 - prefix_ % 8));
  return (bytes[whole] & mask) == bytes_[whole];
}

bool TrustedProxies::Trusts(const ip::address& address) const {
  return std::any_of(blocks_.begin(), blocks_.end(), [&](const AddressBlock& block) { return block.Contains(address); });
}

std::optional<ip::address> TrustedProxies::RightmostUntrusted(const Nodes& nodes) const {
  for (auto node = nodes.rbegin(); node != nodes.rend(); ++node) {
    if (!node->has_value()) return std::nullopt;
    if (!Trusts(**node)) return *node;
  }
  // Trusted all the way: the first is as near the client as anyone knows
  if (nodes.empty()) return std::nullopt;
  return nodes.front();
}

std::string TrustedProxies::ClientAddress(const boost::beast::http::fields& request, std::string_view peer) const {
  if (blocks_.empty()) return std::string(peer);
  const std::optional<ip::address> peer_address = ParseClientAddress(peer);
  if (!peer_address || !Trusts(*peer_address)) return std::string(peer);

  Nodes nodes;
  // X-Forwarded-For first: what most proxies send. Fields of one name are
  // one list, in order
  for (auto [field, end] = request.equal_range("X-Forwarded-For"); field != end; ++field) {
    const std::string_view value = Std(field->value());
    for (std::size_t start = 0;;) {
      const std::size_t comma = value.find(',', start);
      nodes.push_back(ParseForwardedForEntry(TrimSpace(value.substr(start, comma - start))));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  if (nodes.empty()) {
    std::vector<std::string> fors;
    for (auto [field, end] = request.equal_range(boost::beast::http::field::forwarded); field != end; ++field) {
      if (!ParseForwardedFors(Std(field->value()), fors)) return std::string(peer);
    }
    for (const std::string& node : fors) nodes.push_back(ParseNode(node));
  }
  if (nodes.empty()) return std::string(peer);
  const std::optional<ip::address> client = RightmostUntrusted(nodes);
  return client ? client->to_string() : std::string(peer);
}

}  // namespace tolvexap::embedded
