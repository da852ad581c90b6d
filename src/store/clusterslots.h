// How a clustered store spreads keys: each key belongs to one of 16384 hash
// slots (CRC-16 of the key, or of its "{tag}" when it has one), each slot to
// one primary. The slot map says which; a primary that no longer owns a
// slot redirects with "MOVED slot host:port" (for good) or "ASK slot
// host:port" (for this one command, while the slot migrates).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvexap {

inline constexpr std::uint16_t kClusterSlots = 16384;

// The slot of `key`, as the server computes it.
std::uint16_t KeySlot(std::string_view key);

struct TClusterNode {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const TClusterNode&) const = default;
};

// "host:port", a bracketed or bare IPv6 host included; nullopt when the text
// is not one. An empty host (":port") is the server's way of saying "the
// host you asked": the caller puts that in.
std::optional<TClusterNode> ParseClusterNode(std::string_view text);

struct TRedirect {
  enum class Kind { kMoved, kAsk };
  Kind kind = Kind::kMoved;
  std::uint16_t slot = 0;
  TClusterNode node;
};

// The redirect an error reply's text names; nullopt for any other error.
std::optional<TRedirect> ParseRedirect(std::string_view error);

// Which primary owns each slot. Slots no range covers have no owner.
class TSlotMap {
 public:
  struct Range {
    std::uint16_t first = 0;
    std::uint16_t last = 0;  // inclusive
    TClusterNode node;
  };
  // False, and the map unchanged, when a range is out of order or out of
  // bounds.
  bool Assign(const std::vector<Range>& ranges);
  // A MOVED redirect: the slot is the node's from now on.
  void Move(std::uint16_t slot, const TClusterNode& node);
  const TClusterNode* Owner(std::uint16_t slot) const;
  bool Covered() const;  // every slot has an owner
  const std::vector<TClusterNode>& Nodes() const { return nodes_; }

 private:
  std::uint16_t NodeIndex(const TClusterNode& node);

  static constexpr std::uint16_t kNoOwner = 0xFFFF;
  std::vector<TClusterNode> nodes_;
  std::array<std::uint16_t, kClusterSlots> owner_ = MakeEmpty();
  static std::array<std::uint16_t, kClusterSlots> MakeEmpty() {
    std::array<std::uint16_t, kClusterSlots> empty{};
    empty.fill(kNoOwner);
    return empty;
  }
};

}  // namespace tolvexap
