// The state's changes: a change that fails leaves every record and index as it was, one that
// stands brings the indexes along and hands out exactly the records it changed, and saved
// changes rebuild the same state.
#include "tools/control/control_state.h"

#include <gtest/gtest.h>

#include "tools/control/tokens.h"

namespace tarn::controlserver {
namespace {

// Builds small control states through ControlTx and checks what a change leaves behind when it is
// dropped, committed or replayed through Apply. Each test starts from TwoNodes, which commits
// nodes a and b in network 7 with a session and a command between them, then opens a further
// ControlTx. Once that change has ended or committed, the test reads the ControlState directly:
// records through their JSON or change kinds, indexes through the lookups by token, key and IP.
NodeEntry Node(std::string token, std::string key, std::string ip, uint32_t network) {
  // The Tarn ID depends on the network alone: network 7 gives 100000070 for both nodes of
  // TwoNodes, so tests must tell them apart by token, key or IP.
  return NodeEntry{.ip = std::move(ip),
                   .public_key = std::move(key),
                   .tarn_id = "1000000" + std::to_string(network) + "0",
                   .network_id = network,
                   .token_hash = TokenHash(token)};
}

// Two nodes, a session between them and a pending command, committed.
ControlState TwoNodes() {
  ControlState st;
  ControlTx tx(st);
  const uint32_t a = tx.AddNode(Node("tok-a", "key-a", "100.64.0.1", 7)).id;
  const uint32_t b = tx.AddNode(Node("tok-b", "key-b", "100.64.0.2", 7)).id;
  tx.AddSession({.viewer = a, .host = b});
  tx.AddAVCommand(b, "quick");
  tx.Commit();
  return st;
}

TEST(ControlStateTest, AFailedChangeLeavesRecordsAndIndexesAsTheyWere) {
  ControlState st = TwoNodes();
  const std::vector<RecordChange> before = st.Records();
  {
    ControlTx tx(st);
    NodeEntry* a = tx.NodeByToken("tok-a");
    ASSERT_NE(a, nullptr);
    a->token_hash = TokenHash("tok-new");
    a->public_key = "key-new";
    a->network_id = 8;
    tx.AddNode(Node("tok-c", "key-c", "100.64.0.3", 7));
    // The lookup finds b because its index entry stands until a commit. Removing b takes its
    // session and command along, so the undo has to bring back three kinds of record.
    tx.RemoveNode(tx.NodeByKey("key-b")->id);
    tx.AddNetwork("more");
    // No Commit: the change failed.
  }
  EXPECT_EQ(st.Records().size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(st.Records()[i].json, before[i].json);
  ASSERT_NE(st.NodeByToken("tok-a"), nullptr);
  EXPECT_EQ(st.NodeByToken("tok-a")->public_key, "key-a");
  EXPECT_EQ(st.NodeByToken("tok-new"), nullptr);
  EXPECT_EQ(st.NodeByKey("key-c"), nullptr);
  EXPECT_NE(st.NodeByKey("key-b"), nullptr);
  // Two nodes again means that a is back from network 8, b is restored and c was never indexed.
  EXPECT_EQ(st.NetworkNodes(7).size(), 2u);
  EXPECT_EQ(st.Sessions().size(), 1u);
  EXPECT_NE(st.NextAVCommand(st.NodeByKey("key-b")->id), nullptr);
}

TEST(ControlStateTest, AChangeThatStandsMovesTheIndexesAndSavesWhatChanged) {
  ControlState st = TwoNodes();
  const uint32_t a = st.NodeByKey("key-a")->id;
  const uint32_t b = st.NodeByKey("key-b")->id;
  ControlTx tx(st);
  tx.Node(a)->token_hash = TokenHash("tok-new");
  tx.Node(a)->network_id = 8;
  tx.Node(a)->last_seen = base::Time{} + std::chrono::hours(1);  // memory only
  tx.Node(b)->last_seen = base::Time{} + std::chrono::hours(1);
  tx.RemoveNode(b);
  const std::vector<RecordChange> changes = tx.Commit();

  EXPECT_EQ(st.NodeByToken("tok-a"), nullptr);
  ASSERT_NE(st.NodeByToken("tok-new"), nullptr);
  EXPECT_EQ(st.NodeByToken("tok-new")->id, a);
  EXPECT_EQ(st.NetworkNodes(7).size(), 0u);
  EXPECT_EQ(st.NetworkNodes(8).size(), 1u);
  EXPECT_EQ(st.NodeByIP("100.64.0.2"), nullptr);
  // Node a as it is now, node b, its session and its command gone; nothing else.
  std::vector<std::string> saved;
  for (const RecordChange& c : changes) saved.push_back(c.kind + ":" + (c.json ? "set" : "gone"));
  // Node a was touched three times and b twice, yet each gives one entry, because a change keeps
  // one first copy per record and compares it with the final state.
  EXPECT_EQ(saved,
            (std::vector<std::string>{"node:set", "node:gone", "session:gone", "av_command:gone"}));
  EXPECT_EQ(changes[0].key, std::to_string(a));

  // The saved changes rebuild the same state.
  ControlState again = TwoNodes();
  // The keys fit this second state because TwoNodes draws the same ids from fresh counters every
  // time.
  for (const RecordChange& c : changes) ASSERT_TRUE(again.Apply(c));
  ASSERT_NE(again.NodeByToken("tok-new"), nullptr);
  EXPECT_EQ(again.Nodes().size(), 1u);
  EXPECT_TRUE(again.Sessions().empty());
}

TEST(ControlStateTest, RenumberingANodeCarriesItsSessionsCommandsAndKeys) {
  ControlState st = TwoNodes();
  const uint32_t b = st.NodeByKey("key-b")->id;
  {
    ControlTx tx(st);
    tx.PutBackupKey({.account = "ann@example.com", .node_id = b, .name = "pc", .key = "k"});
    tx.Commit();
  }
  ControlTx tx(st);
  tx.RenumberNode(b, 500);
  tx.Commit();
  EXPECT_EQ(st.FindNode(b), nullptr);
  ASSERT_NE(st.FindNode(500), nullptr);
  EXPECT_EQ(st.NodeByKey("key-b")->id, 500u);
  EXPECT_EQ(st.Sessions().begin()->second.host, 500u);
  EXPECT_NE(st.NextAVCommand(500), nullptr);
  // A backup key holds its node id both in the map key and in the record; this checks the one in
  // the record.
  EXPECT_EQ(st.BackupKeys().begin()->second.node_id, 500u);
}

TEST(ControlStateTest, NewAddressesFillTheFirstGap) {
  ControlState st = TwoNodes();
  auto prefix = MeshPrefix::Parse("100.64.0.0/10");
  ASSERT_TRUE(prefix);
  auto next = st.NewAddress(*prefix);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, "100.64.0.3");
  ControlTx tx(st);
  tx.RemoveNode(st.NodeByIP("100.64.0.1")->id);
  tx.Commit();
  // Both .1 and .3 are free now, and the lowest wins; the commit must have dropped .1 from the
  // address index first.
  EXPECT_EQ(*st.NewAddress(*prefix), "100.64.0.1");
}

}  // namespace
}  // namespace tarn::controlserver
