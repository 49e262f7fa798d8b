/*
 * Keeps the control server's records in tables, with indexes that lead from a token hash, key,
 * Tarn ID, address or network to node ids. ControlTx edits the tables in place and keeps the first
 * old value of each record it touches. Commit then brings the indexes up to date and returns the
 * records whose saved form differs, while a change destroyed without Commit puts the old values
 * back. Until Commit the indexes still describe the state before the change, and lookups through
 * them follow that. Apply takes in such saved records one at a time, FromFile loads whole lists,
 * and Records gives the full state in the same form.
 */
#include "tools/control/control_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "internal/base/json.h"
#include "internal/base/random.h"
#include "tools/control/tokens.h"

namespace tarn::controlserver {
namespace {

// How each kind of record is named and keyed in the saved changes.
std::string KeyText(uint32_t id) { return std::to_string(id); }
std::string KeyText(int64_t id) { return std::to_string(id); }
std::string KeyText(const std::string& email) { return email; }
std::string KeyText(const std::pair<uint32_t, std::string>& k) {
  return fmt::format("{}/{}", k.first, k.second);
}

// The whole text must be the number: "12x", an empty text and a value too large for T all give
// nullopt.
template <class T>
std::optional<T> ParseNumber(std::string_view s) {
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The key of a record in its table, and the parsed key text of a saved change.
uint32_t KeyOf(const NodeEntry& n) { return n.id; }
uint32_t KeyOf(const NetworkEntry& n) { return n.id; }
int64_t KeyOf(const SessionEntry& s) { return s.id; }
int64_t KeyOf(const PendingAVCommand& c) { return c.command.id; }
std::string KeyOf(const Account& a) { return a.email; }
std::pair<uint32_t, std::string> KeyOf(const EscrowedKey& k) { return {k.node_id, k.account}; }

// The inverse of KeyText. A pair is split at the first slash, so the account part may hold slashes
// itself: "12/a/b" is node 12 and account "a/b".
template <class K>
std::optional<K> ParseKey(std::string_view text) {
  if constexpr (std::is_same_v<K, std::string>) {
    return std::string(text);
  } else if constexpr (std::is_same_v<K, std::pair<uint32_t, std::string>>) {
    const size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto node = ParseNumber<uint32_t>(text.substr(0, slash));
    if (!node) return std::nullopt;
    return K{*node, std::string(text.substr(slash + 1))};
  } else {
    return ParseNumber<K>(text);
  }
}

// No record gives no text, the same form a deletion has in RecordChange::json, so old and new can
// be compared directly.
template <class V>
std::optional<std::string> Saved(const std::optional<V>& v) {
  if (!v) return std::nullopt;
  return base::json::Encode(*v);
}

// The saved records among the touched ones whose saved form changed.
template <class K, class V, class M>
void Changed(std::string_view kind, const std::map<K, std::optional<V>>& before, const M& rows,
             std::vector<RecordChange>& out) {
  // Comparing encoded texts drops records that were touched but not altered. One that was added
  // and removed within the same change is absent on both sides and is dropped too. A removed one
  // goes out without json.
  for (const auto& [key, old] : before) {
    const auto it = rows.find(key);
    std::optional<std::string> now;
    if (it != rows.end()) now = base::json::Encode(it->second);
    if (now != Saved(old)) out.push_back({std::string(kind), KeyText(key), std::move(now)});
  }
}

// An empty old value means the record did not exist before the change, so undoing it is an erase.
template <class K, class V, class M>
void Restore(const std::map<K, std::optional<V>>& before, M& rows) {
  for (const auto& [key, old] : before) {
    if (old) {
      rows.insert_or_assign(key, *old);
    } else {
      rows.erase(key);
    }
  }
}

template <class M>
void AllRecords(std::string_view kind, const M& rows, std::vector<RecordChange>& out) {
  for (const auto& [key, v] : rows) {
    out.push_back({std::string(kind), KeyText(key), base::json::Encode(v)});
  }
}

// Puts or drops one record of a table from a saved change.
template <class V, class M>
base::Result<void> ApplyTo(M& rows, const RecordChange& c) {
  using K = typename M::key_type;
  // Only a deletion parses c.key; a put takes its key from the decoded record. Deleting a record
  // that is not there succeeds.
  if (!c.json) {
    auto key = ParseKey<K>(c.key);
    if (!key) return base::Fail(base::Errorf("state: bad key {:?} of a {}", c.key, c.kind));
    rows.erase(*key);
    return {};
  }
  auto v = base::json::Decode<V>(*c.json);
  if (!v) return base::Fail(base::Errorf("state: a {}: {}", c.kind, v.error()));
  const K key = KeyOf(*v);
  rows.insert_or_assign(key, std::move(*v));
  return {};
}

// These names are written into the saved changes and compared in Apply, so renaming one makes
// changes saved earlier fail as an unknown kind.
constexpr std::string_view kMeta = "meta";
constexpr std::string_view kAccount = "account";
constexpr std::string_view kNetwork = "network";
constexpr std::string_view kNode = "node";
constexpr std::string_view kSession = "session";
constexpr std::string_view kBackupKey = "backup_key";
constexpr std::string_view kAVCommand = "av_command";

}  // namespace

// ---- the state ----

ControlState ControlState::FromFile(StateFile file) {
  ControlState st;
  st.meta_ = std::move(file.meta);
  const auto put = [](auto& rows, auto& list) {
    for (auto& v : list) {
      // The key is copied out before the record is moved, as the move may empty the strings it is
      // made of. When a list holds a key twice, the later record wins.
      const auto key = KeyOf(v);
      rows.insert_or_assign(key, std::move(v));
    }
  };
  put(st.accounts_, file.accounts);
  put(st.networks_, file.networks);
  put(st.nodes_, file.nodes);
  put(st.sessions_, file.sessions);
  put(st.backup_keys_, file.backup_keys);
  put(st.av_commands_, file.av_commands);
  // Indexing waits until the table is complete, so a record replaced by a later duplicate leaves
  // no index entries behind.
  for (const auto& [id, n] : st.nodes_) st.Index(n);
  return st;
}

base::Result<void> ControlState::Apply(const RecordChange& c) {
  if (c.kind == kMeta) {
    if (!c.json) return base::Fail(base::Error("state: the counters cannot go"));
    auto meta = base::json::Decode<StateMeta>(*c.json);
    if (!meta) return base::Fail(base::Errorf("state: the counters: {}", meta.error()));
    meta_ = std::move(*meta);
    return {};
  }
  if (c.kind == kAccount) return ApplyTo<Account>(accounts_, c);
  if (c.kind == kNetwork) return ApplyTo<NetworkEntry>(networks_, c);
  if (c.kind == kSession) return ApplyTo<SessionEntry>(sessions_, c);
  if (c.kind == kBackupKey) return ApplyTo<EscrowedKey>(backup_keys_, c);
  if (c.kind == kAVCommand) return ApplyTo<PendingAVCommand>(av_commands_, c);
  if (c.kind != kNode) return base::Fail(base::Errorf("state: unknown record kind {:?}", c.kind));
  // A node is indexed: the old one goes out first.
  auto id = ParseKey<uint32_t>(c.key);
  if (!id) return base::Fail(base::Errorf("state: bad key {:?} of a node", c.key));
  // Unindex needs the values the node was indexed under, so it has to run before the record is
  // erased or replaced, for a put as well as for a deletion.
  if (auto it = nodes_.find(*id); it != nodes_.end()) {
    Unindex(it->second);
    peer_texts_.Changed(it->second.network_id, it->first);
    nodes_.erase(it);
  }
  if (!c.json) return {};
  auto node = base::json::Decode<NodeEntry>(*c.json);
  if (!node) return base::Fail(base::Errorf("state: a node: {}", node.error()));
  const uint32_t key = node->id;
  // The peer texts are told about the new network here and about the old one above, because the
  // saved node may have moved between networks.
  peer_texts_.Changed(node->network_id, key);
  Index(nodes_.insert_or_assign(key, std::move(*node)).first->second);
  return {};
}

// The counters come first, with an empty key that Apply does not read. Every entry carries json,
// so the list holds no deletions.
std::vector<RecordChange> ControlState::Records() const {
  std::vector<RecordChange> out;
  out.push_back({std::string(kMeta), "", base::json::Encode(meta_)});
  AllRecords(kAccount, accounts_, out);
  AllRecords(kNetwork, networks_, out);
  AllRecords(kNode, nodes_, out);
  AllRecords(kSession, sessions_, out);
  AllRecords(kBackupKey, backup_keys_, out);
  AllRecords(kAVCommand, av_commands_, out);
  return out;
}

// Empty values stay out, or all nodes lacking a key or Tarn ID would share one entry. An address
// that does not parse is left out as well. If two nodes hold the same value, the one indexed last
// owns the entry.
void ControlState::Index(const NodeEntry& n) {
  if (!n.token_hash.empty()) by_token_[n.token_hash] = n.id;
  if (!n.public_key.empty()) by_key_[n.public_key] = n.id;
  if (!n.tarn_id.empty()) by_tarn_id_[n.tarn_id] = n.id;
  by_network_[n.network_id].insert(n.id);
  if (auto ip = ParseIPv4(n.ip)) by_ip_[*ip] = n.id;
}

// Must be given the node as it was when indexed. An entry goes only if it still names this node:
// when a Tarn ID already leads to node 8, unindexing node 3, which held it earlier, leaves it
// alone.
void ControlState::Unindex(const NodeEntry& n) {
  const auto drop = [&](auto& index, const auto& key) {
    if (auto it = index.find(key); it != index.end() && it->second == n.id) index.erase(it);
  };
  drop(by_token_, n.token_hash);
  drop(by_key_, n.public_key);
  drop(by_tarn_id_, n.tarn_id);
  if (auto ip = ParseIPv4(n.ip)) drop(by_ip_, *ip);
  if (auto it = by_network_.find(n.network_id); it != by_network_.end()) {
    it->second.erase(n.id);
    // With the last member gone, the empty set and the network's cached texts are dropped, so
    // networks without nodes take no room.
    if (it->second.empty()) {
      by_network_.erase(it);
      peer_texts_.Forget(n.network_id);
    }
  }
}

const NodeEntry* ControlState::FindNode(uint32_t id) const {
  const auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

namespace {

// The second step can fail too: a node removed by the running change keeps its index entry until
// Commit, and FindNode then gives null.
template <class Index, class Key>
const NodeEntry* Lookup(const ControlState& st, const Index& index, const Key& key) {
  const auto it = index.find(key);
  return it == index.end() ? nullptr : st.FindNode(it->second);
}

}  // namespace

const NodeEntry* ControlState::NodeByToken(std::string_view token) const {
  if (token.empty()) return nullptr;
  // A hash lookup tells a guesser nothing: the hash of a guess is no step towards a token.
  return Lookup(*this, by_token_, TokenHash(token));
}

const NodeEntry* ControlState::NodeByKey(std::string_view public_key) const {
  return Lookup(*this, by_key_, std::string(public_key));
}

const NodeEntry* ControlState::NodeByTarnID(std::string_view tarn_id) const {
  return Lookup(*this, by_tarn_id_, std::string(tarn_id));
}

const NodeEntry* ControlState::NodeByIP(std::string_view ip) const {
  const auto addr = ParseIPv4(ip);
  return addr ? Lookup(*this, by_ip_, *addr) : nullptr;
}

const Account* ControlState::FindAccount(std::string_view email) const {
  const auto it = accounts_.find(email);
  return it == accounts_.end() ? nullptr : &it->second;
}

const NetworkEntry* ControlState::FindNetwork(uint32_t id) const {
  const auto it = networks_.find(id);
  return it == networks_.end() ? nullptr : &it->second;
}

// Accounts' nodes in one network are always linked. Sharing a network does not count when either
// is anonymous, since such nodes need a live session between them, in either direction. A node is
// not linked to itself.
bool ControlState::Linked(uint32_t a, uint32_t b, base::Time now) const {
  const NodeEntry* x = FindNode(a);
  const NodeEntry* y = FindNode(b);
  if (x == nullptr || y == nullptr || a == b) return false;
  if (!x->Anonymous() && !y->Anonymous() && x->network_id == y->network_id) return true;
  return std::any_of(sessions_.begin(), sessions_.end(), [&](const auto& entry) {
    const SessionEntry& s = entry.second;
    return s.until > now && ((s.viewer == a && s.host == b) || (s.viewer == b && s.host == a));
  });
}

// Returning a reference needs a set that outlives the call, hence the static empty one for a
// network without nodes. During a change the members are those of the last commit.
const std::set<uint32_t>& ControlState::NetworkNodes(uint32_t network) const {
  static const std::set<uint32_t> kNone;
  const auto it = by_network_.find(network);
  return it == by_network_.end() ? kNone : it->second;
}

const PendingAVCommand* ControlState::NextAVCommand(uint32_t node) const {
  for (const auto& [id, c] : av_commands_) {
    if (c.node_id == node) return &c;
  }
  return nullptr;
}

PeerRuns ControlState::PeerTexts(uint32_t network, uint32_t except, base::Time now,
                                 base::Duration online_window) const {
  // Texts made during a change may show values that are later undone, and undoing does not notify
  // peer_texts_. A throwaway cache keeps them out of the shared one.
  if (changing_) {
    PeerTextCache scratch;
    return scratch.Collect(network, NetworkNodes(network), nodes_, except, now, online_window);
  }
  return peer_texts_.Collect(network, NetworkNodes(network), nodes_, except, now, online_window);
}

base::Result<std::string> ControlState::NewTarnID() const {
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint8_t b[4];
    if (auto r = base::RandomBytes(b); !r) return base::Fail(r.error());
    const uint32_t v = (uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3]);
    // Uniform over 100000000..999999999 by rejecting the uneven tail of the 32-bit range.
    constexpr uint32_t kSpan = 900000000;
    // The bound is 900000000 * 4 = 3600000000, so each remainder has exactly four draws that lead
    // to it. A draw of 900000005 leaves 5 and gives 100000005; a draw of 3600000000 or more is
    // thrown away but still uses up one of the 100 attempts.
    if (v >= kSpan * (UINT32_MAX / kSpan)) continue;
    std::string id = std::to_string(100000000 + v % kSpan);
    if (!by_tarn_id_.contains(id)) return id;
  }
  return base::Fail(base::Error("no free Tarn ID found"));
}

// Finds the lowest free address. An address given out by a running change counts as taken only
// after Commit, so a second call within the same change returns the same one.
base::Result<std::string> ControlState::NewAddress(const MeshPrefix& prefix) const {
  uint32_t candidate = prefix.First();
  // Walks the run of taken addresses from the start and stops at the first gap: with First, First
  // + 1 and First + 3 taken, candidate ends at First + 2. If there is no gap it passes Last and
  // the call fails.
  for (auto it = by_ip_.lower_bound(candidate); it != by_ip_.end() && it->first == candidate;
       ++it) {
    ++candidate;
  }
  if (candidate > prefix.Last()) {
    return base::Fail(base::Errorf("the mesh prefix {} has no free address", prefix.String()));
  }
  return FormatIPv4(candidate);
}

// ---- a change ----

template <class K, class V, class M>
V* ControlTx::Touch(M& rows, Before<K, V>& before, const K& key) {
  const auto it = rows.find(key);
  // Only the first touch stores a value, so repeated edits still undo to the state before the
  // change. A missing record is noted as well, which lets a later insert be undone by erasing.
  // Every write to a table must therefore come after a Touch of its key.
  if (!before.contains(key)) {
    before.emplace(key, it == rows.end() ? std::nullopt : std::optional<V>(it->second));
  }
  return it == rows.end() ? nullptr : &it->second;
}

StateMeta& ControlTx::Meta() {
  // Copies the counters once, before the caller can alter them through the reference.
  if (!meta_before_) meta_before_ = st_.meta_;
  return st_.meta_;
}

NodeEntry* ControlTx::Node(uint32_t id) { return Touch(st_.nodes_, nodes_, id); }

// This and the two lookups below find the node through the indexes, then pass its id to Node so
// that it is recorded before anyone writes to it.
NodeEntry* ControlTx::NodeByToken(std::string_view token) {
  const NodeEntry* n = st_.NodeByToken(token);
  return n == nullptr ? nullptr : Node(n->id);
}

NodeEntry* ControlTx::NodeByKey(std::string_view public_key) {
  const NodeEntry* n = st_.NodeByKey(public_key);
  return n == nullptr ? nullptr : Node(n->id);
}

NodeEntry* ControlTx::NodeByTarnID(std::string_view tarn_id) {
  const NodeEntry* n = st_.NodeByTarnID(tarn_id);
  return n == nullptr ? nullptr : Node(n->id);
}

NodeEntry& ControlTx::AddNode(NodeEntry n) {
  // Any id the caller set is replaced. Zero and ids in use are skipped, which also covers the
  // counter wrapping round: with next_node_id at 7 and nodes 7 and 8 present, the new node gets 9
  // and the counter becomes 10.
  StateMeta& meta = Meta();
  while (meta.next_node_id == 0 || st_.nodes_.contains(meta.next_node_id)) ++meta.next_node_id;
  n.id = meta.next_node_id++;
  Touch(st_.nodes_, nodes_, n.id);
  return st_.nodes_.emplace(n.id, std::move(n)).first->second;
}

// Takes the node's sessions and waiting commands along. Its escrowed keys are left in their table.
void ControlTx::RemoveNode(uint32_t id) {
  if (Node(id) == nullptr) return;
  st_.nodes_.erase(id);
  // The ids are gathered first because RemoveSession erases from the table being walked.
  std::vector<int64_t> sessions;
  for (const auto& [sid, s] : st_.sessions_) {
    if (s.viewer == id || s.host == id) sessions.push_back(sid);
  }
  for (const int64_t sid : sessions) RemoveSession(sid);
  DropAVCommandsDone(id, INT64_MAX);
}

// Moves a node to another id along with the sessions, commands and escrowed keys that name it.
// Both ids are touched, so going from 5 to 9 is saved as a deletion of 5 and a put of 9. A node
// already stored under new_id is overwritten.
void ControlTx::RenumberNode(uint32_t id, uint32_t new_id) {
  NodeEntry* node = Node(id);
  if (node == nullptr || id == new_id) return;
  // The record is moved out before the erase, after which node no longer points to anything.
  NodeEntry moved = std::move(*node);
  st_.nodes_.erase(id);
  moved.id = new_id;
  Touch(st_.nodes_, nodes_, new_id);
  st_.nodes_.insert_or_assign(new_id, std::move(moved));
  for (auto& [sid, s] : st_.sessions_) {
    if (s.viewer != id && s.host != id) continue;
    // Touch adds to the change's own map and not to the sessions table, so the loop may go on
    // while it edits records in place.
    SessionEntry* touched = Session(sid);
    if (touched->viewer == id) touched->viewer = new_id;
    if (touched->host == id) touched->host = new_id;
  }
  for (auto& [cid, c] : st_.av_commands_) {
    if (c.node_id == id) Touch(st_.av_commands_, av_commands_, cid)->node_id = new_id;
  }
  // The node id is part of an escrowed key's table key, so these records must be erased and put
  // back. They are copied out first, to keep the walk clear of both steps.
  std::vector<EscrowedKey> keys;
  for (const auto& [key, k] : st_.backup_keys_) {
    if (k.node_id == id) keys.push_back(k);
  }
  for (EscrowedKey& k : keys) {
    // KeyOf reads node_id, so the old key has to be touched and erased before the id is changed.
    Touch(st_.backup_keys_, backup_keys_, KeyOf(k));
    st_.backup_keys_.erase(KeyOf(k));
    k.node_id = new_id;
    PutBackupKey(std::move(k));
  }
}

// Even a miss is recorded, as an absent account, and an account that is only read produces no
// saved change.
Account* ControlTx::FindAccount(std::string_view email) {
  return Touch(st_.accounts_, accounts_, std::string(email));
}

Account& ControlTx::AddAccount(Account a) {
  Touch(st_.accounts_, accounts_, a.email);
  // The key gets its own copy because moving the account away may empty its email. An account
  // already stored under that e-mail is replaced.
  const std::string email = a.email;
  return st_.accounts_.insert_or_assign(email, std::move(a)).first->second;
}

uint32_t ControlTx::AddNetwork(std::string name) {
  const uint32_t id = Meta().next_network_id++;
  Touch(st_.networks_, networks_, id);
  st_.networks_.insert_or_assign(id, NetworkEntry{id, std::move(name)});
  return id;
}

uint32_t ControlTx::AnonymousNetwork() {
  // Zero means the shared network was not created yet. The counters are read directly here, since
  // Meta() is needed only before a write.
  if (st_.meta_.anonymous_network_id == 0) {
    const uint32_t id = AddNetwork("Devices without an account");
    Meta().anonymous_network_id = id;
  }
  return st_.meta_.anonymous_network_id;
}

// The id comes from the counter and replaces whatever the caller put in s.id.
SessionEntry& ControlTx::AddSession(SessionEntry s) {
  s.id = Meta().next_session_id++;
  Touch(st_.sessions_, sessions_, s.id);
  return st_.sessions_.insert_or_assign(s.id, std::move(s)).first->second;
}

SessionEntry* ControlTx::Session(int64_t id) { return Touch(st_.sessions_, sessions_, id); }

void ControlTx::RemoveSession(int64_t id) {
  if (Session(id) != nullptr) st_.sessions_.erase(id);
}

void ControlTx::DropSessionsEndedBefore(base::Time t) {
  std::vector<int64_t> ended;
  for (const auto& [id, s] : st_.sessions_) {
    // The comparison is strict: a session that ended exactly at t stays until a later call.
    if (s.until < t) ended.push_back(id);
  }
  for (const int64_t id : ended) RemoveSession(id);
}

// There is one record for each node and account, so a second key for the same pair replaces the
// first.
void ControlTx::PutBackupKey(EscrowedKey k) {
  const auto key = KeyOf(k);
  Touch(st_.backup_keys_, backup_keys_, key);
  st_.backup_keys_.insert_or_assign(key, std::move(k));
}

int64_t ControlTx::AddAVCommand(uint32_t node, std::string kind) {
  const int64_t id = Meta().next_av_command_id++;
  Touch(st_.av_commands_, av_commands_, id);
  st_.av_commands_.insert_or_assign(id,
                                    PendingAVCommand{node, {.id = id, .kind = std::move(kind)}});
  return id;
}

// The limit is inclusive and applies to this node alone: with commands 5, 7 and 8 waiting, done =
// 7 leaves 8. RemoveNode passes INT64_MAX to drop them all.
void ControlTx::DropAVCommandsDone(uint32_t node, int64_t done) {
  std::vector<int64_t> ids;
  for (const auto& [id, c] : st_.av_commands_) {
    if (c.node_id == node && id <= done) ids.push_back(id);
  }
  for (const int64_t id : ids) {
    Touch(st_.av_commands_, av_commands_, id);
    st_.av_commands_.erase(id);
  }
}

std::vector<RecordChange> ControlTx::Commit() {
  // Set first, so that the destructor does not undo the change.
  done_ = true;
  st_.changing_ = false;
  // Out of the indexes first, all of them, then in: two touched nodes may trade a value.
  for (const auto& [id, old] : nodes_) {
    // An empty old value is a node this change added, which has no index entries to take out.
    if (old) {
      st_.Unindex(*old);
      st_.peer_texts_.Changed(old->network_id, id);
    }
  }
  for (const auto& [id, old] : nodes_) {
    // Nodes the change removed are not found here and stay out of the indexes. The cache is told
    // about both the old and the new network, which differ when a node has moved.
    if (const NodeEntry* now = st_.FindNode(id)) {
      st_.Index(*now);
      st_.peer_texts_.Changed(now->network_id, id);
    }
  }
  std::vector<RecordChange> out;
  // Asking for Meta() is not enough to save the counters; they go out only if their encoded form
  // differs.
  if (meta_before_) {
    std::string now = base::json::Encode(st_.meta_);
    if (now != base::json::Encode(*meta_before_)) out.push_back({std::string(kMeta), "", now});
  }
  Changed(kAccount, accounts_, st_.accounts_, out);
  Changed(kNetwork, networks_, st_.networks_, out);
  Changed(kNode, nodes_, st_.nodes_, out);
  Changed(kSession, sessions_, st_.sessions_, out);
  Changed(kBackupKey, backup_keys_, st_.backup_keys_, out);
  Changed(kAVCommand, av_commands_, st_.av_commands_, out);
  return out;
}

// Undoes a change that was not committed, for instance when its handler failed. Only the tables
// and counters need restoring: the indexes and cached peer texts are altered by Commit alone, so
// they still match the old records.
ControlTx::~ControlTx() {
  if (done_) return;
  st_.changing_ = false;
  if (meta_before_) st_.meta_ = *meta_before_;
  Restore(accounts_, st_.accounts_);
  Restore(networks_, st_.networks_);
  Restore(nodes_, st_.nodes_);
  Restore(sessions_, st_.sessions_);
  Restore(backup_keys_, st_.backup_keys_);
  Restore(av_commands_, st_.av_commands_);
}

}  // namespace tarn::controlserver
