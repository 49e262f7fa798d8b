// What tarnex-control knows, in memory: every record of control_records.h, with indexes that
// find a node by its token, key, Tarn ID or network and a free mesh address without walking
// every node, so that a request costs what its own network costs, not what the whole server
// holds.
//
// A ControlState is read under its store's lock and changed only through a ControlTx, which
// remembers each record it touches: the change can be undone whole, and when it stands, the
// records that really changed are handed out for saving (RecordChange). The indexes follow a
// change when it stands; lookups inside a change see them as they were before it.
//
// The state also keeps the text of each node's peer view (peer_text_cache.h), which reads
// fill and a change that stands clears for the nodes it touched; inside a change nothing is
// kept, so that no text shows a record that is then changed again or undone.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "tools/control/control_records.h"
#include "tools/control/mesh_prefix.h"
#include "tools/control/peer_text_cache.h"

namespace tarn::controlserver {

// One record as saved: its kind ("node", "account", ...) and key, and its JSON text; no text
// when the record is gone.
struct RecordChange {
  std::string kind;
  std::string key;
  std::optional<std::string> json;
};

class ControlTx;

class ControlState {
 public:
  // The state of a state file; duplicate records keep the last.
  static ControlState FromFile(StateFile file);
  // Applies a saved change (from the journal); a text that is no record is an error.
  base::Result<void> Apply(const RecordChange& change);
  // Every record, as a first save would write it.
  std::vector<RecordChange> Records() const;

  const StateMeta& Meta() const { return meta_; }
  const NodeEntry* FindNode(uint32_t id) const;
  // The node whose token this is (looked up by the token's hash).
  const NodeEntry* NodeByToken(std::string_view token) const;
  const NodeEntry* NodeByKey(std::string_view public_key) const;
  const NodeEntry* NodeByTarnID(std::string_view tarn_id) const;
  const NodeEntry* NodeByIP(std::string_view ip) const;
  const Account* FindAccount(std::string_view email) const;
  const NetworkEntry* FindNetwork(uint32_t id) const;
  // The ids of a network's nodes, in order.
  const std::set<uint32_t>& NetworkNodes(uint32_t network) const;
  const std::map<uint32_t, NodeEntry>& Nodes() const { return nodes_; }
  const std::map<std::string, Account, std::less<>>& Accounts() const { return accounts_; }
  const std::map<int64_t, SessionEntry>& Sessions() const { return sessions_; }
  const std::map<std::pair<uint32_t, std::string>, EscrowedKey>& BackupKeys() const {
    return backup_keys_;
  }
  // Whether the map shows the two nodes to each other: nodes of one account's network, or the
  // two ends of a session that lasts beyond `now`. Anonymous PCs see only their sessions.
  bool Linked(uint32_t a, uint32_t b, base::Time now) const;
  // The node's oldest pending antivirus command.
  const PendingAVCommand* NextAVCommand(uint32_t node) const;
  // The JSON texts of the views at `now` of a network's nodes but `except`, in id order: what
  // base::json::Encode(NodeEntry::View(now, online_window)) gives for each.
  PeerRuns PeerTexts(uint32_t network, uint32_t except, base::Time now,
                     base::Duration online_window) const;

  // A random nine-digit Tarn ID that no node has.
  base::Result<std::string> NewTarnID() const;
  // The lowest address of the prefix that no node has.
  base::Result<std::string> NewAddress(const MeshPrefix& prefix) const;

 private:
  friend class ControlTx;

  void Index(const NodeEntry& n);
  void Unindex(const NodeEntry& n);

  StateMeta meta_;
  std::map<std::string, Account, std::less<>> accounts_;
  std::map<uint32_t, NetworkEntry> networks_;
  std::map<uint32_t, NodeEntry> nodes_;
  std::map<int64_t, SessionEntry> sessions_;
  std::map<std::pair<uint32_t, std::string>, EscrowedKey> backup_keys_;  // by node, account
  std::map<int64_t, PendingAVCommand> av_commands_;                      // by command id

  std::unordered_map<std::string, uint32_t> by_token_;  // token hash -> node
  std::unordered_map<std::string, uint32_t> by_key_;
  std::unordered_map<std::string, uint32_t> by_tarn_id_;
  std::unordered_map<uint32_t, std::set<uint32_t>> by_network_;
  std::map<uint32_t, uint32_t> by_ip_;  // mesh address (host order) -> node

  mutable PeerTextCache peer_texts_;
  bool changing_ = false;  // a ControlTx is open
};

// One change of a ControlState. Pointers it hands out stay valid until the change ends.
class ControlTx {
 public:
  explicit ControlTx(ControlState& st) : st_(st) { st_.changing_ = true; }
  ControlTx(const ControlTx&) = delete;
  ControlTx& operator=(const ControlTx&) = delete;

  const ControlState& State() const { return st_; }

  StateMeta& Meta();
  NodeEntry* Node(uint32_t id);
  NodeEntry* NodeByToken(std::string_view token);
  NodeEntry* NodeByKey(std::string_view public_key);
  NodeEntry* NodeByTarnID(std::string_view tarn_id);
  // Adds a node under a new id from the counter, and returns it.
  NodeEntry& AddNode(NodeEntry n);
  // Forgets a node with its sessions and pending commands (escrowed keys stay).
  void RemoveNode(uint32_t id);
  // Gives a node another id, in its sessions, commands and escrowed keys too; the id is free.
  void RenumberNode(uint32_t id, uint32_t new_id);

  Account* FindAccount(std::string_view email);
  Account& AddAccount(Account a);
  // Adds a network and returns its id.
  uint32_t AddNetwork(std::string name);
  // The network of anonymous PCs, made on first use.
  uint32_t AnonymousNetwork();

  SessionEntry& AddSession(SessionEntry s);  // its id from the counter
  SessionEntry* Session(int64_t id);
  void RemoveSession(int64_t id);
  // Drops sessions that ended before the time.
  void DropSessionsEndedBefore(base::Time t);

  // Keeps the node's key for its account, in place of one it escrowed before.
  void PutBackupKey(EscrowedKey k);
  // Adds a command under a new id from the counter, and returns the id.
  int64_t AddAVCommand(uint32_t node, std::string kind);
  // Drops the node's commands up to the given id, which it reported done.
  void DropAVCommandsDone(uint32_t node, int64_t done);

  // Makes the change stand: brings the indexes up to date and returns the saved records it
  // changed. Without a call, the destructor undoes everything.
  std::vector<RecordChange> Commit();
  ~ControlTx();

 private:
  // First copies of the records the change touched; none for a record it made.
  template <class K, class V>
  using Before = std::map<K, std::optional<V>>;

  template <class K, class V, class M>
  V* Touch(M& rows, Before<K, V>& before, const K& key);

  ControlState& st_;
  bool done_ = false;
  std::optional<StateMeta> meta_before_;
  Before<std::string, Account> accounts_;
  Before<uint32_t, NetworkEntry> networks_;
  Before<uint32_t, NodeEntry> nodes_;
  Before<int64_t, SessionEntry> sessions_;
  Before<std::pair<uint32_t, std::string>, EscrowedKey> backup_keys_;
  Before<int64_t, PendingAVCommand> av_commands_;
};

}  // namespace tarn::controlserver
