/*
 * Checks the peer-list rules on hand-built nodes, with no engine, server or clock. N builds a node
 * whose key follows from its id unless another seed is given, so a test can change one field at a
 * time and can work out the expected key from the id alone. The list comparisons run from one
 * table against a fixed current list; the other tests each build an input that mixes usable and
 * unusable entries.
 */
#include "internal/client/peers.h"

#include <gtest/gtest.h>

#include "internal/keys/keys.h"

namespace tarn::client {
namespace {

using namespace std::chrono_literals;
using control::Node;

// Fills the whole key with one byte, so equal seeds give equal keys. The cast keeps the low eight
// bits: seeds 1 and 257 would give the same key.
std::string Key(int seed) {
  keys::KeyBytes b{};
  b.fill(static_cast<uint8_t>(seed));
  return keys::PublicKey(b).String();
}

// A `key` of 0 means the id is the seed; the "another key" case passes 9 to change the key and
// nothing else.
Node N(uint32_t id, std::string ip, std::vector<std::string> endpoints = {}, int key = 0) {
  return Node{.id = id, .name = "n" + std::to_string(id), .ip = std::move(ip),
              .public_key = Key(key != 0 ? key : static_cast<int>(id)),
              .endpoints = std::move(endpoints)};
}

TEST(PeerRules, WhenANewListNeedsApplying) {
  const Nodes current = {N(1, "100.64.0.1", {"1.1.1.1:1", "2.2.2.2:2"}), N(2, "100.64.0.2")};
  struct Case {
    std::string name;
    Nodes next;
    bool same;
    bool candidates_changed;
  };
  Node renamed = current[0];
  renamed.name = "other";
  renamed.online = true;
  const std::vector<Case> cases = {
      {"the same nodes in another order", {current[1], current[0]}, true, false},
      {"other names and online flags", {renamed, current[1]}, true, false},
      {"endpoints in another order", {N(1, "100.64.0.1", {"2.2.2.2:2", "1.1.1.1:1"}), current[1]},
       true, true},
      {"a node lost its endpoints", {N(1, "100.64.0.1"), current[1]}, true, true},
      {"another key", {N(1, "100.64.0.1", {"1.1.1.1:1", "2.2.2.2:2"}, 9), current[1]}, false,
       false},
      {"another address", {N(1, "100.64.0.9", {"1.1.1.1:1", "2.2.2.2:2"}), current[1]}, false,
       false},
      {"a node left", {current[0]}, false, false},  // only in the current list: no change
      {"a new node with endpoints", {current[0], current[1], N(3, "100.64.0.3", {"3.3.3.3:3"})},
       false, true},
      {"a new node without endpoints", {current[0], current[1], N(3, "100.64.0.3")}, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SamePeers(current, c.next), c.same) << c.name;
    EXPECT_EQ(CandidatesChanged(current, c.next), c.candidates_changed) << c.name;
    // SameGuests has no column of its own because it must follow from the other two: reordered
    // endpoints give same = true and changed = true, hence false here.
    EXPECT_EQ(SameGuests(current, c.next), c.same && !c.candidates_changed) << c.name;
  }
  EXPECT_TRUE(SamePeers({}, {}));  // an empty list from the server while there is none
}

TEST(PeerRules, GuestsAreLiveSessionsByTarnIDWithNodesOutsideTheNetwork) {
  // A fixed moment instead of the clock makes the boundary exact: the session with 0s left ends
  // precisely at `now`.
  const base::Time now = base::Time{} + 1000h;
  auto session = [&](int64_t id, Node peer, bool guest, base::Duration left) {
    return control::Session{.id = id, .peer = std::move(peer), .guest = guest, .until = now + left};
  };
  const Nodes peers = {N(1, "100.64.0.1")};
  const std::vector<control::Session> sessions = {
      session(1, N(20, "100.70.0.20"), true, 1min),
      session(2, N(1, "100.64.0.1"), true, 1min),    // also a network peer
      session(3, N(21, "100.70.0.21"), false, 1min),  // within the network, no guest
      session(4, N(22, "100.70.0.22"), true, -1s),    // over
      session(5, N(20, "100.70.0.20"), true, 5min),   // the same guest again
      session(6, N(23, "100.70.0.23"), true, 0s),     // ends this very moment: still live
  };
  const Nodes guests = Guests(sessions, peers, now);
  // Of six sessions, 2 falls out as a network peer, 3 as no guest, 4 as over and 5 as a repeat of
  // node 20, which leaves sessions 1 and 6.
  ASSERT_EQ(guests.size(), 2u);
  EXPECT_EQ(guests[0].id, 20u);
  EXPECT_EQ(guests[1].id, 23u);
}

TEST(PeerRules, EnginePeersGiveEachNodeItsOwnAddressAndViaEverything) {
  Node bad_key = N(3, "100.64.0.3");
  bad_key.public_key = "not a key";
  const Nodes peers = {N(1, "100.64.0.1"), N(2, "100.64.0.2"), bad_key, N(4, "no address"),
                       N(5, "fd00::5")};
  const Nodes guests = {N(20, "100.70.0.20"), N(21, "not an address")};
  const EnginePeers got = EnginePeersOf(peers, guests, /*via=*/2);
  std::vector<std::string> text;
  for (const engine::Peer& p : got.peers) {
    std::string line = std::to_string(p.node_id);
    for (const net::Prefix& a : p.allowed_ips) line += " " + a.String();
    EXPECT_EQ(p.public_key.String(), Key(static_cast<int>(p.node_id)));
    text.push_back(line);
  }
  // Nodes 3, 4 and 21 are missing because a key or an address does not parse. Guests follow the
  // network peers, and only node 2, named by `via`, has a second prefix.
  EXPECT_EQ(text, (std::vector<std::string>{"1 100.64.0.1/32", "2 100.64.0.2/32 0.0.0.0/0",
                                            "5 fd00::5/128", "20 100.70.0.20/32"}));
  ASSERT_EQ(got.guest_addrs.size(), 1u);
  EXPECT_EQ(got.guest_addrs[0].String(), "100.70.0.20");
  // Without via nobody gets the whole internet.
  for (const engine::Peer& p : EnginePeersOf(peers, {}, 0).peers) {
    EXPECT_EQ(p.allowed_ips.size(), 1u) << p.node_id;
  }
}

TEST(PeerRules, CandidatesAreTheEndpointsThatRead) {
  const auto got = CandidatesOf(N(1, "100.64.0.1", {"1.2.3.4:5", "junk", "[2001:db8::1]:7", ""}));
  // Entries that do not parse are skipped without ending the walk, so the third one is still found
  // and becomes the second result.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].String(), "1.2.3.4:5");
  EXPECT_EQ(got[1].String(), "[2001:db8::1]:7");
}

}  // namespace
}  // namespace tarn::client
