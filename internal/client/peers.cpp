/*
 * Compares node lists and turns them into the engine's input. Both comparisons index the current
 * list by node id and walk the next one, so order does not matter, and they share out the fields:
 * SamePeers looks at key and address, CandidatesChanged at endpoints. EnginePeersOf sends network
 * peers and guests through PeerOf, which drops a node whose key or address does not parse.
 */
#include "internal/client/peers.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "internal/keys/keys.h"

namespace tarn::client {
namespace {

std::string JoinedEndpoints(const control::Node& n) {
  return fmt::format("{}", fmt::join(n.endpoints, ","));
}

// The WireGuard peer of a node, when its key and address are usable.
std::optional<engine::Peer> PeerOf(const control::Node& n) {
  auto key = keys::ParsePublicKey(n.public_key);
  auto ip = net::ParseAddr(n.ip);
  if (!key || !ip) return std::nullopt;
  return engine::Peer{.node_id = n.id, .public_key = *key,
                      .allowed_ips = {net::Prefix(*ip, ip->BitLen())}};
}

}  // namespace

bool SamePeers(const Nodes& current, const Nodes& next) {
  // With ids unique in each list, equal sizes and every next id found in the current list mean the
  // same set. The size check is what notices a node that left.
  if (current.size() != next.size()) return false;
  std::unordered_map<uint32_t, const control::Node*> by_id;
  by_id.reserve(current.size());
  for (const control::Node& n : current) by_id.emplace(n.id, &n);
  return std::ranges::all_of(next, [&](const control::Node& n) {
    auto it = by_id.find(n.id);
    return it != by_id.end() && it->second->public_key == n.public_key && it->second->ip == n.ip;
  });
}

bool CandidatesChanged(const Nodes& current, const Nodes& next) {
  std::unordered_map<uint32_t, const control::Node*> by_id;
  by_id.reserve(current.size());
  for (const control::Node& n : current) by_id.emplace(n.id, &n);
  return std::ranges::any_of(next, [&](const control::Node& n) {
    auto it = by_id.find(n.id);
    if (it == by_id.end()) return !JoinedEndpoints(n).empty();
    // Equal lists join to equal texts; only lists that differ need their texts compared.
    if (it->second->endpoints == n.endpoints) return false;
    // Joining can make different lists equal: {"a,b"} and {"a", "b"} both read "a,b" and count as
    // unchanged. The same endpoints in another order count as changed.
    return JoinedEndpoints(n) != JoinedEndpoints(*it->second);
  });
}

Nodes Guests(const std::vector<control::Session>& sessions, const Nodes& peers, base::Time now) {
  auto live = [now](const control::Session& s) { return s.guest && s.until >= now; };
  Nodes out;
  // Most of the time no guest is connected: then the network's peers need no table.
  if (std::ranges::none_of(sessions, live)) return out;
  std::unordered_set<uint32_t> taken;
  taken.reserve(peers.size());
  for (const control::Node& p : peers) taken.insert(p.id);
  for (const control::Session& s : sessions) {
    if (!live(s)) continue;
    // The insert tests and records at once: it fails for a network peer's id and for a guest that
    // an earlier session already brought.
    if (!taken.insert(s.peer.id).second) continue;
    out.push_back(s.peer);
  }
  return out;
}

bool SameGuests(const Nodes& current, const Nodes& next) {
  return SamePeers(current, next) && !CandidatesChanged(current, next);
}

const control::Node* PeerByID(const Nodes& nodes, uint32_t id) {
  auto it = std::ranges::find(nodes, id, &control::Node::id);
  return it == nodes.end() ? nullptr : &*it;
}

std::vector<net::AddrPort> CandidatesOf(const control::Node& node) {
  std::vector<net::AddrPort> out;
  for (const std::string& e : node.endpoints) {
    if (auto ap = net::ParseAddrPort(e)) out.push_back(*ap);
  }
  return out;
}

EnginePeers EnginePeersOf(const Nodes& peers, const Nodes& guests, uint32_t via) {
  EnginePeers out;
  for (const control::Node& n : peers) {
    auto p = PeerOf(n);
    if (!p) continue;
    // Zero stands for no such peer. The guest loop has no such step, so a guest whose id equals
    // `via` still gets only its own address.
    if (via != 0 && n.id == via) p->allowed_ips.push_back(net::Prefix(net::Addr::V4({}), 0));
    out.peers.push_back(std::move(*p));
  }
  for (const control::Node& g : guests) {
    auto p = PeerOf(g);
    if (!p) continue;
    // PeerOf puts the node's own address first. It is read here because the next line moves the
    // peer away.
    out.guest_addrs.push_back(p->allowed_ips.front().Addr());
    out.peers.push_back(std::move(*p));
  }
  return out;
}

}  // namespace tarn::client
