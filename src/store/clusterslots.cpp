/*
 * Maps keys to hash slots, reads node addresses and redirect errors out of text, and keeps a table
 * of slot owners. A redirect's address goes through the same parser as a plain node's, and its
 * slot number through the same strict decimal reader as a port. The slot table holds small indexes
 * into a list of distinct nodes, so both are rebuilt together when ranges are assigned.
 */
#include "store/clusterslots.h"

#include <charconv>

namespace tolvexap {
namespace {

// CRC-16/XMODEM (polynomial 0x1021, no reflection, initial 0), the slot's.
constexpr std::array<std::uint16_t, 256> MakeCrcTable() {
  std::array<std::uint16_t, 256> table{};
  for (std::uint32_t byte = 0; byte < 256; ++byte) {
    // Entry 1 starts as 0x0100, reaches 0x8000 after seven shifts, and the eighth drops the top
    // bit and leaves 0x1021.
    std::uint16_t crc = static_cast<std::uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<std::uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    table[byte] = crc;
  }
  return table;
}
constexpr std::array<std::uint16_t, 256> kCrcTable = MakeCrcTable();

std::uint16_t Crc16(std::string_view bytes) {
  std::uint16_t crc = 0;
  for (const char c : bytes) {
    crc = static_cast<std::uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ static_cast<unsigned char>(c)) & 0xFF]);
  }
  return crc;
}

template <class Number>
std::optional<Number> Decimal(std::string_view text) {
  Number value{};
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits that fit: "80x" stops early and, for a 16-bit number, "65536" is
  // out of range.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::uint16_t KeySlot(std::string_view key) {
  // Only a non-empty tag counts: "{}x" hashes whole.
  const std::size_t open = key.find('{');
  if (open != std::string_view::npos) {
    const std::size_t close = key.find('}', open + 1);
    // The first "}" after the first "{" decides: "a{b}{c}" hashes "b", while "{}{b}" hashes whole.
    if (close != std::string_view::npos && close > open + 1) key = key.substr(open + 1, close - open - 1);
  }
  // The mask equals a modulo only because the slot count is a power of two.
  return static_cast<std::uint16_t>(Crc16(key) & (kClusterSlots - 1));
}

std::optional<TClusterNode> ParseClusterNode(std::string_view text) {
  // The last colon splits off the port, so a bare "::1:6379" gives host "::1" and port 6379.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  }
  for (const char c : host) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F || c == '[' || c == ']' || c == '/') return std::nullopt;
  }
  const std::optional<std::uint16_t> port = Decimal<std::uint16_t>(text.substr(colon + 1));
  if (!port || *port == 0) return std::nullopt;
  return TClusterNode{std::string(host), *port};
}

std::optional<TRedirect> ParseRedirect(std::string_view error) {
  TRedirect redirect;
  if (error.substr(0, 6) == "MOVED ") {
    redirect.kind = TRedirect::Kind::kMoved;
    error.remove_prefix(6);
  } else if (error.substr(0, 4) == "ASK ") {
    redirect.kind = TRedirect::Kind::kAsk;
    error.remove_prefix(4);
  } else {
    return std::nullopt;
  }
  const std::size_t space = error.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::optional<std::uint16_t> slot = Decimal<std::uint16_t>(error.substr(0, space));
  if (!slot || *slot >= kClusterSlots) return std::nullopt;
  // Everything past the slot's space is the address; a further space in it fails the parse.
  const std::optional<TClusterNode> node = ParseClusterNode(error.substr(space + 1));
  if (!node) return std::nullopt;
  redirect.slot = *slot;
  redirect.node = *node;
  return redirect;
}

bool TSlotMap::Assign(const std::vector<Range>& ranges) {
  // Every range is checked before anything is cleared, which keeps a refused call from changing
  // the map.
  for (const Range& range : ranges) {
    if (range.first > range.last || range.last >= kClusterSlots) return false;
  }
  nodes_.clear();
  owner_ = MakeEmpty();
  for (const Range& range : ranges) {
    const std::uint16_t index = NodeIndex(range.node);
    // Where ranges overlap, the later one wins.
    for (std::uint32_t slot = range.first; slot <= range.last; ++slot) owner_[slot] = index;
  }
  return true;
}

void TSlotMap::Move(std::uint16_t slot, const TClusterNode& node) {
  // The former owner stays in the node list even when it has no slots left.
  if (slot < kClusterSlots) owner_[slot] = NodeIndex(node);
}

const TClusterNode* TSlotMap::Owner(std::uint16_t slot) const {
  if (slot >= kClusterSlots || owner_[slot] == kNoOwner) return nullptr;
  // The pointer goes into the node vector, so a later Assign or Move can leave it dangling.
  return &nodes_[owner_[slot]];
}

bool TSlotMap::Covered() const {
  for (const std::uint16_t owner : owner_) {
    if (owner == kNoOwner) return false;
  }
  return true;
}

std::uint16_t TSlotMap::NodeIndex(const TClusterNode& node) {
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i] == node) return static_cast<std::uint16_t>(i);
  }
  nodes_.push_back(node);
  return static_cast<std::uint16_t>(nodes_.size() - 1);
}

}  // namespace tolvexap
