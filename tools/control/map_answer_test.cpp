// A map answer made from the kept peer texts is the very text of the whole answer encoded at
// once, for every poller after every kind of change, with the texts kept from one change to
// the next; and over HTTP, a poll that follows a change shows it while other polls race.
#include "tools/control/map_answer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "internal/base/clock.h"
#include "internal/control/client.h"
#include "tools/control/control_store.h"
#include "tools/control/testing.h"

namespace tarn::controlserver {
namespace {

using namespace std::chrono_literals;

// Holds one state and compares, for each node in it as the poller, the answer joined from kept
// texts with the same answer encoded in one go. Texts kept at one comparison are still there at
// the next, so a stale one shows as a difference.
class MapAnswerTest : public ::testing::Test {
 protected:
  MapAnswerTest()
      : store_(std::move(*ControlStore::Open("", {}))),
        svc_(*store_, clock_, {},
             {.prefix = *MeshPrefix::Parse("100.64.0.0/10"), .relay_addr = "192.0.2.9:3478"},
             TestCost()) {
    // Two networks whose ids interleave, over several blocks of texts; a network of one node;
    // a node without an account. Some nodes were seen lately, some long ago, some never.
    const base::Time now = clock_.Now();
    // Every third node goes to network 2, the rest to network 1: 50 and 100 nodes. The second
    // last_seen wins where both apply, so node 2 was seen 10s ago, nodes 5 and 10 100s ago, and
    // node 1 never.
    Change([&](ControlTx& tx) {
      for (uint32_t i = 1; i <= 150; ++i) {
        NodeEntry& n = tx.AddNode(Peer(i, i % 3 == 0 ? 2 : 1));
        if (i % 2 == 0) n.last_seen = now - 10s;
        if (i % 5 == 0) n.last_seen = now - 100s;
      }
      // Moves the id counter past the first 150 nodes, so that the steps below can name the lone
      // node of network 4 as 200.
      tx.Meta().next_node_id = 200;
      tx.AddNode(Peer(200, 4));
      tx.AddNode(NodeEntry{.name = "helped pc", .ip = "100.64.0.201", .network_id = 3});
      // The hour outlasts the clock steps of the tests, so the session does not run out between
      // two comparisons.
      tx.AddSession({.viewer = 1, .host = 2, .until = now + 1h});
      tx.AddAVCommand(4, "quick");
    });
  }

  static NodeEntry Peer(uint32_t i, uint32_t network) {
    return NodeEntry{.name = "pc " + std::to_string(i),
                     .ip = "100.64.0." + std::to_string(i),
                     .public_key = "key-" + std::to_string(i),
                     .os = "windows",
                     .tarn_id = std::to_string(100000000 + i),
                     .account = "ann@example.com",
                     .network_id = network,
                     .endpoints = {"198.51.100.7:41641"},
                     .services = {{.name = "Files", .port = 445}}};
  }

  // Makes a change of the state stand.
  void Change(const std::function<void(ControlTx&)>& fn) {
    // Commit is what makes the change stand; a ControlTx that ends without it is undone, which two
    // of the cases below use.
    ControlTx tx(st_);
    fn(tx);
    tx.Commit();
  }

  // The answer as one record encoded whole, its peers included.
  std::string Encoded(const NodeEntry& n) {
    control::MapResponse r = MapAnswerHead(svc_, st_, n, clock_.Now());
    r.peers = svc_.Peers(st_, n, clock_.Now());
    return base::json::Encode(r);
  }

  // Joins the pieces into one string, so that the comparison covers the commas, the brackets and
  // the cut around the peer list.
  std::string FromKeptTexts(const NodeEntry& n) {
    return MapAnswerBody(MapAnswerHead(svc_, st_, n, clock_.Now()),
                         svc_.PeerTexts(st_, n, clock_.Now()))
        .Join();
  }

  // ASSERT_EQ leaves only this helper, so a caller that must stop has to check HasFatalFailure
  // itself.
  void ExpectSameAnswers(std::string_view step) {
    for (const auto& [id, n] : st_.Nodes()) {
      ASSERT_EQ(FromKeptTexts(n), Encoded(n)) << step << ": the answer to node " << id;
    }
  }

  // Declared, like store_, before svc_: members are built in this order, and svc_ takes both in
  // its constructor.
  base::FakeClock clock_;
  std::unique_ptr<ControlStore> store_;  // unused: the service's routes are not called
  ControlService svc_;
  ControlState st_;
};

TEST_F(MapAnswerTest, KeptTextsGiveTheAnswerEncodedWhole) {
  // A step may name only ids that the earlier steps left standing: 10 is removed, 17 becomes 300,
  // 23 goes with the journal step and 129 to 150 with the emptied block.
  const auto node = [this](ControlTx& tx, uint32_t id) {
    NodeEntry* n = tx.Node(id);
    EXPECT_NE(n, nullptr) << id;
    return n;
  };
  // The steps run in order on one state, each starting from the texts kept after the one before.
  // The two clock steps change no record, only what the time makes of it: 40s forward, a node seen
  // 10s before the start is 50s old; 60s back from there, the same last_seen lies 10s in the
  // future.
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"the first answers", [] {}},
      {"nothing changed", [] {}},
      {"a peer added", [&] { Change([](ControlTx& tx) { tx.AddNode(Peer(201, 1)); }); }},
      {"a peer removed", [&] { Change([](ControlTx& tx) { tx.RemoveNode(10); }); }},
      {"a key changed",
       [&] { Change([&](ControlTx& tx) { node(tx, 11)->public_key = "key-new"; }); }},
      {"endpoints changed",
       [&] {
         Change([&](ControlTx& tx) {
           node(tx, 12)->endpoints = {"203.0.113.5:41641", "[2001:db8::5]:41641"};
         });
       }},
      {"a name that is escaped",
       [&] {
         // The name holds the very text that MapAnswerBody searches for. When node 13 polls, it
         // stands in the head before the list, so the search must pass over its escaped form.
         Change([&](ControlTx& tx) { node(tx, 13)->name = "\"peers\":null <b>&\\ ünï\x01"; });
       }},
      {"shared programs and switches",
       [&] {
         Change([&](ControlTx& tx) {
           NodeEntry* n = node(tx, 14);
           n->services = {{.name = "Web", .port = 8080, .scheme = "http"}};
           n->remote = n->share_net = n->backup_store = true;
         });
       }},
      {"a peer moved to the other network",
       [&] { Change([&](ControlTx& tx) { node(tx, 16)->network_id = 2; }); }},
      {"a peer renumbered", [&] { Change([](ControlTx& tx) { tx.RenumberNode(17, 300); }); }},
      {"the pollers themselves polled",
       [&] {
         Change([&](ControlTx& tx) {
           // These pollers cover network 1 (1, 64, 65, 128), network 2 (3) and network 4 (200).
           // Like a real poll, the change touches both the time seen and the endpoints.
           for (const uint32_t id : {1u, 3u, 64u, 65u, 128u, 200u}) {
             node(tx, id)->last_seen = clock_.Now();
             node(tx, id)->endpoints = {"192.0.2.1:1"};
           }
         });
       }},
      {"time passed: online flags turned", [&] { clock_.Advance(40s); }},
      {"a change that failed",
       [&] {
         // No Commit follows: the edit, the removal and the new node are all undone when tx goes
         // out of scope, and the next comparison must show none of them.
         ControlTx tx(st_);
         node(tx, 20)->name = "never";
         tx.RemoveNode(21);
         tx.AddNode(Peer(202, 1));
       }},
      {"a change read back from the journal",
       [&] {
         // Works on a copy and hands it to Apply as text, so the state changes without a
         // ControlTx. The kept texts must follow this path too, here for a node that also changes
         // network.
         NodeEntry n = *st_.FindNode(22);
         n.name = "from the journal";
         n.network_id = 2;
         ASSERT_TRUE(st_.Apply({"node", "22", base::json::Encode(n)}).has_value());
         ASSERT_TRUE(st_.Apply({"node", "23", std::nullopt}).has_value());
       }},
      {"the lone node got company",
       [&] { Change([](ControlTx& tx) { tx.AddNode(Peer(203, 4)); }); }},
      {"a block emptied",
       [&] {
         Change([](ControlTx& tx) {
           for (uint32_t id = 129; id <= 150; ++id) tx.RemoveNode(id);
         });
       }},
      {"time went back", [&] { clock_.Advance(-60s); }},
      {"a network emptied and filled again",
       [&] {
         Change([](ControlTx& tx) {
           tx.RemoveNode(200);
           tx.RemoveNode(203);
         });
         // Comparing between the two changes lets texts be read in the middle state; otherwise
         // only the result of both would be tested.
         ExpectSameAnswers("the network emptied");
         Change([](ControlTx& tx) {
           tx.AddNode(Peer(204, 4));
           tx.AddNode(Peer(205, 4));
         });
       }},
      {"a node renumbered out of its block and back",
       [&] {
         // The node ends under its old id, so texts kept from before the first renumbering would
         // look right by id alone; the comparison in between tests the state without node 1.
         Change([](ControlTx& tx) { tx.RenumberNode(1, 400); });
         ExpectSameAnswers("renumbered");
         Change([](ControlTx& tx) { tx.RenumberNode(400, 1); });
       }},
  };
  for (const auto& [name, step] : steps) {
    step();
    ExpectSameAnswers(name);
    // The steps build on each other, so after one mismatch the later ones would tell nothing new.
    if (HasFatalFailure()) return;
  }
}

// Texts read inside a change show it, and are not kept: the change may still be undone.
TEST_F(MapAnswerTest, TextsReadInsideAChangeAreNotKept) {
  {
    ControlTx tx(st_);
    tx.Node(5)->name = "for a moment";
    // Nodes 1 and 5 share network 1, so the renamed node is among this poller's peers.
    const NodeEntry& poller = *st_.FindNode(1);
    EXPECT_EQ(FromKeptTexts(poller), Encoded(poller));
    // Equality alone would also hold if both ways missed the open change; this shows that the new
    // name is really there.
    EXPECT_NE(FromKeptTexts(poller).find("for a moment"), std::string::npos);
  }
  ExpectSameAnswers("after the undone change");
}

// Over HTTP, with the server's threads answering other polls all the while: a poll made after
// a change returned shows that change.
TEST(MapAnswerRaceTest, APollAfterAChangeShowsIt) {
  auto server = testing::StartServer({"--account", "ann@example.com:pw"});
  ASSERT_NE(server, nullptr);
  const control::Client client = control::NewClient(server->URL());
  const auto ctx = base::Context::Background();
  const auto login = [&] {
    auto r = client.Register(ctx, {.email = "ann@example.com",
                                   .password = "pw",
                                   .device_name = "pc",
                                   .public_key = testing::NewPublicKey(),
                                   .os = "windows",
                                   .version = "1.0.0"});
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r.value_or(control::RegisterResponse{});
  };
  // Three devices of one account: a makes the changes, b looks for them, and c keeps the server
  // busy.
  const control::RegisterResponse a = login(), b = login(), c = login();
  ASSERT_FALSE(HasFailure());

  std::atomic<bool> stop = false;
  std::jthread others([&] {
    while (!stop) EXPECT_TRUE(client.Map(ctx, c.node_token, {.version = "1.0.0"}).has_value());
  });
  // Each round uses values of its own, such as "pc 7" and port 1007 in round 7, so an answer left
  // from the round before cannot pass.
  for (int i = 0; i < 30; ++i) {
    const std::string name = "pc " + std::to_string(i);
    const std::vector<std::string> endpoints = {"192.0.2.1:" + std::to_string(1000 + i)};
    ASSERT_TRUE(client.Rename(ctx, a.node_token, name).has_value());
    // The endpoints travel in a's own poll, while the name came through Rename: two routes of
    // change, both finished before b asks.
    ASSERT_TRUE(
        client.Map(ctx, a.node_token, {.endpoints = endpoints, .version = "1.0.0"}).has_value());
    auto seen = client.Map(ctx, b.node_token, {.version = "1.0.0"});
    ASSERT_TRUE(seen.has_value()) << seen.error().Text();
    // b sees a and c. The count is checked before the peers are indexed, and the next line picks a
    // by id because their order is not assumed.
    ASSERT_EQ(seen->peers.size(), 2u);
    const control::Node& peer = seen->peers[0].id == a.node.id ? seen->peers[0] : seen->peers[1];
    EXPECT_EQ(peer.name, name);
    EXPECT_EQ(peer.endpoints, endpoints);
  }
  // Ends the loop of the other poller, so that the join in the jthread's destructor can return.
  stop = true;
}

}  // namespace
}  // namespace tarn::controlserver
