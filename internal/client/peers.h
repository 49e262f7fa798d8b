// The rules over peer lists: whether a new list from the control server needs applying, which
// remote-desktop guests the sessions bring, and the WireGuard peers and transport candidates a
// list makes. Pure functions over plain values; safe from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "internal/base/time.h"
#include "internal/control/node.h"
#include "internal/control/session.h"
#include "internal/engine/engine.h"
#include "internal/net/ip_addr.h"

namespace tarn::client {

using Nodes = std::vector<control::Node>;

// Both lists hold the same nodes by id, each with the same public key and mesh address; order,
// names, online flags and endpoints do not count.
bool SamePeers(const Nodes& current, const Nodes& next);

// A node of `next` whose candidate endpoints, joined with ",", differ from those of the node
// with its id in `current` (a node missing there has none).
bool CandidatesChanged(const Nodes& current, const Nodes& next);

// The other side of each live session by Tarn ID whose node is no network peer, in session
// order, each node once.
Nodes Guests(const std::vector<control::Session>& sessions, const Nodes& peers, base::Time now);

// The same guests with the same keys, addresses and candidate endpoints.
bool SameGuests(const Nodes& current, const Nodes& next);

// The first node with the id, or null.
const control::Node* PeerByID(const Nodes& nodes, uint32_t id);

// The node's endpoints that read as address:port, in order.
std::vector<net::AddrPort> CandidatesOf(const control::Node& node);

// What the engine gets for a list.
struct EnginePeers {
  std::vector<engine::Peer> peers;
  std::vector<net::Addr> guest_addrs;  // the addresses guests may use
};

// One WireGuard peer per network peer and per guest that has a usable key and address: its
// own address alone (/32, or /128 for IPv6), plus 0.0.0.0/0 for the peer with the id `via`.
// Nodes without a usable key or address get no peer and no message.
EnginePeers EnginePeersOf(const Nodes& peers, const Nodes& guests, uint32_t via);

}  // namespace tarn::client
