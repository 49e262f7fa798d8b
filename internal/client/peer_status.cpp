/*
 * Joins three views of a peer into one record: the control server's node, the engine's counters
 * found by public key, and the transport's path found by node id. PeerStatuses reads the engine's
 * map before its loop and hands that same map to PeerStatusOf for each node, so the counters of
 * one list come from one reading. StateWord works on a finished record and depends on the wording
 * of the paths stored in it.
 */
#include "internal/client/peer_status.h"

#include <algorithm>

namespace tarn::client {

PeerStatus PeerStatusOf(const control::Node& node,
                        const std::map<keys::PublicKey, engine::PeerStatus>* engine,
                        std::string path, base::MonoTime now) {
  PeerStatus out{.node = node, .path = std::move(path)};
  if (engine == nullptr) return out;
  auto key = keys::ParsePublicKey(node.public_key);
  if (!key) return out;
  auto it = engine->find(*key);
  if (it == engine->end()) return out;
  out.last_handshake = it->second.last_handshake;
  out.rx_bytes = it->second.rx_bytes;
  out.tx_bytes = it->second.tx_bytes;
  const base::MonoTime handshake = it->second.last_handshake_mono;
  // A zero time means no handshake yet and is ruled out before the subtraction. An age of 179 s
  // counts as connected, one of exactly 180 s does not.
  out.connected = !base::IsZero(handshake) && now - handshake < kHandshakeFresh;
  return out;
}

std::vector<PeerStatus> PeerStatuses(const std::vector<control::Node>& peers, const Mesh* mesh,
                                     base::MonoTime now) {
  std::optional<std::map<keys::PublicKey, engine::PeerStatus>> engine;
  if (mesh != nullptr) {
    // A failed read leaves the map unset: the peers are still listed with their paths, but with
    // zero counters.
    if (auto st = mesh->engine->Status()) engine = std::move(*st);
  }
  std::vector<PeerStatus> out;
  out.reserve(peers.size());
  for (const control::Node& n : peers) {
    std::string path = mesh != nullptr ? mesh->bind->PeerPath(n.id) : std::string();
    out.push_back(PeerStatusOf(n, engine ? &*engine : nullptr, std::move(path), now));
  }
  return out;
}

std::string_view StateWord(const Status& status, bool signed_in, bool running) {
  if (!signed_in) return kStateNeedsLogin;
  if (!running) return kStateDisconnected;
  const bool direct = std::ranges::any_of(
      status.peers, [](const PeerStatus& p) { return p.path.starts_with("direct"); });
  if (status.relay_connected || direct || !status.public_addr.empty() || status.peers.empty()) {
    return kStateConnected;
  }
  return kStateConnecting;
}

}  // namespace tarn::client
