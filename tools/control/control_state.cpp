#include "tools/control/control_state.h"

#include <algorithm>

#include "internal/base/random.h"
#include "tools/control/tokens.h"

namespace tarn::controlserver {
namespace {

template <class List, class Pred>
auto* FindIn(List& list, Pred pred) {
  const auto it = std::ranges::find_if(list, pred);
  return it == list.end() ? nullptr : &*it;
}

}  // namespace

control::Node NodeEntry::View(base::Time now, base::Duration online_window) const {
  return control::Node{
      .id = id,
      .name = name,
      .ip = ip,
      .public_key = public_key,
      .os = os,
      .online = !base::IsZero(last_seen) && now - last_seen <= online_window,
      .last_seen = last_seen,
      .exit_node = false,
      .backup_store = backup_store,
      .share_net = share_net,
      .remote = remote,
      .endpoints = endpoints,
      .tarn_id = tarn_id,
      .services = services,
  };
}

NodeEntry* ControlState::FindNode(uint32_t id) {
  return FindIn(nodes, [id](const NodeEntry& n) { return n.id == id; });
}

const NodeEntry* ControlState::FindNode(uint32_t id) const {
  return FindIn(nodes, [id](const NodeEntry& n) { return n.id == id; });
}

NodeEntry* ControlState::NodeByToken(std::string_view token) {
  if (token.empty()) return nullptr;
  const std::string hash = TokenHash(token);
  NodeEntry* found = nullptr;
  for (NodeEntry& n : nodes) {
    if (SameHash(n.token_hash, hash)) found = &n;
  }
  return found;
}

NodeEntry* ControlState::NodeByKey(std::string_view public_key) {
  return FindIn(nodes, [&](const NodeEntry& n) { return n.public_key == public_key; });
}

NodeEntry* ControlState::NodeByTarnID(std::string_view tarn_id) {
  return FindIn(nodes, [&](const NodeEntry& n) { return n.tarn_id == tarn_id; });
}

Account* ControlState::FindAccount(std::string_view email) {
  return FindIn(accounts, [&](const Account& a) { return a.email == email; });
}

const Account* ControlState::FindAccount(std::string_view email) const {
  return FindIn(accounts, [&](const Account& a) { return a.email == email; });
}

const NetworkEntry* ControlState::FindNetwork(uint32_t id) const {
  return FindIn(networks, [id](const NetworkEntry& n) { return n.id == id; });
}

uint32_t ControlState::AddNetwork(std::string name) {
  const uint32_t id = next_network_id++;
  networks.push_back(NetworkEntry{id, std::move(name)});
  return id;
}

uint32_t ControlState::AnonymousNetwork() {
  if (anonymous_network_id == 0) anonymous_network_id = AddNetwork("Devices without an account");
  return anonymous_network_id;
}

void ControlState::RemoveNode(uint32_t id) {
  std::erase_if(nodes, [id](const NodeEntry& n) { return n.id == id; });
  std::erase_if(sessions, [id](const SessionEntry& s) { return s.viewer == id || s.host == id; });
  std::erase_if(av_commands, [id](const PendingAVCommand& c) { return c.node_id == id; });
}

void ControlState::DropSessionsEndedBefore(base::Time t) {
  std::erase_if(sessions, [t](const SessionEntry& s) { return s.until < t; });
}

uint32_t ControlState::NewNodeID() {
  while (next_node_id == 0 || FindNode(next_node_id) != nullptr) ++next_node_id;
  return next_node_id++;
}

base::Result<std::string> ControlState::NewTarnID() const {
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint8_t b[4];
    if (auto r = base::RandomBytes(b); !r) return base::Fail(r.error());
    const uint32_t v = (uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3]);
    // Uniform over 100000000..999999999 by rejecting the uneven tail of the 32-bit range.
    constexpr uint32_t kSpan = 900000000;
    if (v >= kSpan * (UINT32_MAX / kSpan)) continue;
    std::string id = std::to_string(100000000 + v % kSpan);
    const bool taken =
        std::ranges::any_of(nodes, [&](const NodeEntry& n) { return n.tarn_id == id; });
    if (!taken) return id;
  }
  return base::Fail(base::Error("no free Tarn ID found"));
}

base::Result<std::string> ControlState::NewAddress(const MeshPrefix& prefix) const {
  std::vector<uint32_t> used;
  for (const NodeEntry& n : nodes) {
    if (auto a = ParseIPv4(n.ip)) used.push_back(*a);
  }
  std::ranges::sort(used);
  uint32_t candidate = prefix.First();
  for (const uint32_t a : used) {
    if (a < candidate) continue;
    if (a > candidate) break;
    ++candidate;
  }
  if (candidate > prefix.Last()) {
    return base::Fail(base::Errorf("the mesh prefix {} has no free address", prefix.String()));
  }
  return FormatIPv4(candidate);
}

}  // namespace tarn::controlserver
