// Hash slots, redirects and the slot map, checked against real servers: a
// node in cluster mode computes the slots, and a three-primary cluster
// answers with its own map and its own redirects.
#include "store/clusterslots.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/redis_cluster.h"
#include "support/redis_server.h"

namespace tolvexap {
namespace {

using testing::RedisCluster;
using testing::RedisServer;
using testing::RedisServerOptions;
using testing::RedisValue;

// Compares KeySlot with the slot a running server computes for the same bytes, so the expected
// values are not worked out by hand.
TEST(ClusterSlots, KeySlotIsTheServersForTagsAndBytes) {
  RedisServerOptions options;
  options.extra = {"--cluster-enabled", "yes"};
  const RedisServer server(options);
  // Only the text between the first "{" and the next "}" is hashed, and only if it is not empty.
  // So "{a}{b}" hashes "a" and "{{site}}" hashes "{site", while "{}{site}" and "site{" are hashed
  // whole. Other keys cover the empty key, raw bytes with a NUL and a long key.
  const std::vector<std::string> keys = {
      "", "a", "123456789", "{site}:counters", "{site}:log:202612", "x{site}y", "{}site", "{}{site}", "{{site}}",
      "site{", "}site{x}", std::string("\0\xff{\x01}", 5), std::string(300, 'k'), "{a}{b}", "ab{}c{d}"};
  for (const std::string& key : keys) {
    const RedisValue slot = server.Command({"CLUSTER", "KEYSLOT", key});
    ASSERT_FALSE(slot.IsError()) << slot.text;
    EXPECT_EQ(KeySlot(key), slot.integer) << "key " << ::testing::PrintToString(key);
  }
  // The published check value of CRC-16/XMODEM.
  EXPECT_EQ(KeySlot("123456789"), 0x31C3 & 16383);
}

TEST(ClusterSlots, RedirectsParseOrAreRefused) {
  struct Case {
    std::string text;
    // When false, the fields after it are placeholders that the loop never compares.
    bool parses;
    TRedirect::Kind kind;
    std::uint16_t slot;
    std::string host;
    std::uint16_t port;
  };
  // Slots end at 16383 and ports run from 1 to 65535, with refused cases just outside. An empty
  // host is accepted and kept empty, and an IPv6 address loses its brackets. The prefix must match
  // exactly, case included, and nothing may follow the port.
  const std::vector<Case> cases = {
      {"MOVED 3999 127.0.0.1:6381", true, TRedirect::Kind::kMoved, 3999, "127.0.0.1", 6381},
      {"ASK 16383 [::1]:7000", true, TRedirect::Kind::kAsk, 16383, "::1", 7000},
      {"MOVED 0 :6380", true, TRedirect::Kind::kMoved, 0, "", 6380},
      {"MOVED 1 node-a.example:7001", true, TRedirect::Kind::kMoved, 1, "node-a.example", 7001},
      {"MOVED 16384 h:1", false, {}, 0, "", 0},
      {"MOVED -1 h:1", false, {}, 0, "", 0},
      {"MOVED 1 h:0", false, {}, 0, "", 0},
      {"MOVED 1 h:65536", false, {}, 0, "", 0},
      {"MOVED 1 h:1 more", false, {}, 0, "", 0},
      {"MOVED 1 h", false, {}, 0, "", 0},
      {"MOVED 1", false, {}, 0, "", 0},
      {"ASK x h:1", false, {}, 0, "", 0},
      {"ERR MOVED 1 h:1", false, {}, 0, "", 0},
      {"moved 1 h:1", false, {}, 0, "", 0},
      {"MOVED 1 [::1:7000", false, {}, 0, "", 0},
  };
  for (const Case& c : cases) {
    const std::optional<TRedirect> redirect = ParseRedirect(c.text);
    // Fatal on a mismatch, so past the next line the redirect is present and was meant to be.
    ASSERT_EQ(redirect.has_value(), c.parses) << c.text;
    if (!redirect) continue;
    EXPECT_EQ(redirect->kind, c.kind) << c.text;
    EXPECT_EQ(redirect->slot, c.slot) << c.text;
    EXPECT_EQ(redirect->node, (TClusterNode{c.host, c.port})) << c.text;
  }
}

TEST(ClusterSlots, MapRefusesBadRangesAndTakesMoves) {
  TSlotMap map;
  EXPECT_FALSE(map.Covered());
  // A range is inclusive at both ends, so 10 to 5 is reversed, and 16384 in the next case is one
  // past the last slot.
  EXPECT_FALSE(map.Assign({{10, 5, {"a", 1}}}));
  EXPECT_FALSE(map.Assign({{0, 16384, {"a", 1}}}));
  ASSERT_TRUE(map.Assign({{0, 8191, {"a", 1}}, {8192, 16383, {"b", 2}}}));
  EXPECT_TRUE(map.Covered());
  EXPECT_EQ(*map.Owner(8191), (TClusterNode{"a", 1}));
  // Changes one slot inside a range: 8190 beside it must keep its old owner.
  map.Move(8191, {"c", 3});
  EXPECT_EQ(*map.Owner(8191), (TClusterNode{"c", 3}));
  EXPECT_EQ(*map.Owner(8190), (TClusterNode{"a", 1}));
  // Assign replaces the whole map rather than adding to it, so slots from 101 on lose the owners
  // they had.
  ASSERT_TRUE(map.Assign({{0, 100, {"a", 1}}}));
  EXPECT_EQ(map.Owner(101), nullptr);
  EXPECT_FALSE(map.Covered());
}

// The map as CLUSTER SLOTS gives it: [first, last, [host, port, id], replicas...].
std::vector<TSlotMap::Range> RangesOf(const RedisValue& slots) {
  // Only the primary at index 2 is used; replicas after it are ignored. The at() calls throw on a
  // reply of another shape instead of reading past its end.
  std::vector<TSlotMap::Range> ranges;
  for (const RedisValue& range : slots.elements) {
    const RedisValue& primary = range.elements.at(2);
    ranges.push_back({static_cast<std::uint16_t>(range.elements.at(0).integer),
                      static_cast<std::uint16_t>(range.elements.at(1).integer),
                      {primary.elements.at(0).text, static_cast<std::uint16_t>(primary.elements.at(1).integer)}});
  }
  return ranges;
}

TEST(ClusterSlots, ARealClusterRedirectsToTheOwnerTheMapNames) {
  RedisCluster cluster;
  TSlotMap map;
  ASSERT_TRUE(map.Assign(RangesOf(cluster.Node(0).Command({"CLUSTER", "SLOTS"}))));
  ASSERT_TRUE(map.Covered());
  // As many owners as nodes means that each node can be expected to accept some slots and redirect
  // the rest.
  ASSERT_EQ(map.Nodes().size(), cluster.Size());

  int redirected = 0;
  for (const std::string site : {"a", "b", "c", "d", "e", "f", "g", "h"}) {
    // The braces make the slot depend on the site alone, not on the ":counters" suffix.
    const std::string key = "{" + site + "}:counters";
    // Dereferencing is sound because Covered was asserted above, and the map is not changed while
    // the reference is in use.
    const TClusterNode& owner = *map.Owner(KeySlot(key));
    // Every node is asked, so each key is accepted by its owner and redirected by all the others.
    for (std::size_t i = 0; i < cluster.Size(); ++i) {
      const RedisValue reply = cluster.Node(i).Command({"HSET", key, "0", "000000001"});
      if (!reply.IsError()) {
        // The nodes are told apart by port.
        EXPECT_EQ(owner.port, cluster.Node(i).Port()) << key;
        continue;
      }
      const std::optional<TRedirect> redirect = ParseRedirect(reply.text);
      ASSERT_TRUE(redirect) << reply.text;
      EXPECT_EQ(redirect->kind, TRedirect::Kind::kMoved);
      EXPECT_EQ(redirect->slot, KeySlot(key));
      EXPECT_EQ(redirect->node.port, owner.port);
      ++redirected;
    }
  }
  // With three primaries, 8 keys give 8 * 2 = 16 redirects. The count also catches a node that
  // wrongly accepts a key.
  EXPECT_EQ(redirected, 8 * static_cast<int>(cluster.Size() - 1));
}

TEST(ClusterSlots, ASlotBeingMigratedAsksForTheTarget) {
  RedisCluster cluster;
  TSlotMap map;
  ASSERT_TRUE(map.Assign(RangesOf(cluster.Node(0).Command({"CLUSTER", "SLOTS"}))));
  const std::string key = "{moving}:counters";
  const std::uint16_t slot = KeySlot(key);
  // The search ends because the slot's owner came from this cluster's own map, so one of its nodes
  // has that port.
  std::size_t source = 0;
  while (cluster.Node(source).Port() != map.Owner(slot)->port) ++source;
  RedisServer& from = cluster.Node(source);
  // Any other node will do as the target; the modulo wraps from the last node to the first.
  RedisServer& to = cluster.Node((source + 1) % cluster.Size());
  const std::string to_id = to.Command({"CLUSTER", "MYID"}).text;
  const std::string from_id = from.Command({"CLUSTER", "MYID"}).text;
  // The target is set to import before the source is set to migrate, so it is ready by the time
  // the source starts sending clients to it.
  ASSERT_FALSE(to.Command({"CLUSTER", "SETSLOT", std::to_string(slot), "IMPORTING", from_id}).IsError());
  ASSERT_FALSE(from.Command({"CLUSTER", "SETSLOT", std::to_string(slot), "MIGRATING", to_id}).IsError());

  // A key the source no longer holds: asked of the target, for this command.
  const RedisValue reply = from.Command({"HSET", key, "0", "000000001"});
  ASSERT_TRUE(reply.IsError());
  const std::optional<TRedirect> redirect = ParseRedirect(reply.text);
  ASSERT_TRUE(redirect) << reply.text;
  // ASK applies to this one command. The slot still belongs to the source, so a map should not be
  // changed on it as it would be for MOVED.
  EXPECT_EQ(redirect->kind, TRedirect::Kind::kAsk);
  EXPECT_EQ(redirect->slot, slot);
  EXPECT_EQ(redirect->node.port, to.Port());
}

}  // namespace
}  // namespace tolvexap
