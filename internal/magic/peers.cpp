// The peers: candidate addresses, the indexes that attribute a datagram's source to a node,
// and the direct paths learned from WireGuard traffic and punch probes.
#include <algorithm>
#include <unordered_set>

#include "internal/magic/core.h"
#include "internal/magic/probe.h"

namespace tarn::magic {
bool PeerState::DirectOK(base::MonoTime now) const {
  return best.IsValid() && now - last_rx < kFreshness;
}

namespace {

// A node's candidates: invalid ones, port 0 and repeats dropped, in their order. Whether the
// node's endpoints moved as a whole: none of the new ones was among the old.
bool AssignCandidates(PeerState& p, std::span<const net::AddrPort> candidates) {
  std::vector<AddrPort> next;
  for (const AddrPort& c : candidates) {
    const AddrPort n = Normalise(c);
    if (!n.IsValid() || n.Port() == 0 || std::ranges::find(next, n) != next.end()) continue;
    next.push_back(n);
  }
  const bool moved =
      !p.candidates.empty() && !next.empty() && std::ranges::none_of(next, [&](const AddrPort& n) {
        return std::ranges::find(p.candidates, n) != p.candidates.end();
      });
  p.candidates = std::move(next);
  return moved;
}

// The node as if new: no direct path, nothing heard, so that sending goes to every candidate
// and the relay and the punch rounds probe it at once. (A path that merely went quiet is left
// to the freshness rule instead.)
void ForgetPaths(PeerState& p) {
  p.best = {};
  p.last_rx = {};
  p.last_relay = {};
  p.last_reply = {};
}

void Assign(PeerState& p, std::span<const net::AddrPort> candidates, const std::string* key) {
  bool moved = AssignCandidates(p, candidates);
  if (key != nullptr && !key->empty()) {
    moved = moved || (!p.key.empty() && p.key != *key);
    p.key = *key;
  }
  if (moved) ForgetPaths(p);
}

}  // namespace

void Bind::SetPeerCandidates(uint32_t node_id, std::span<const net::AddrPort> candidates) {
  std::lock_guard lock(core_->mu);
  PeerState& p = core_->peers[node_id];
  p.id = node_id;
  Assign(p, candidates, nullptr);
  core_->ReindexLocked();
}

void Bind::SetPeers(std::span<const PeerCandidates> peers) {
  std::lock_guard lock(core_->mu);
  std::unordered_set<uint32_t> listed;
  listed.reserve(peers.size());
  for (const PeerCandidates& c : peers) {
    PeerState& p = core_->peers[c.node_id];
    p.id = c.node_id;
    Assign(p, c.candidates, &c.key);
    listed.insert(c.node_id);
  }
  std::erase_if(core_->peers, [&](const auto& entry) { return !listed.contains(entry.first); });
  core_->ReindexLocked();
}

void Bind::RemovePeer(uint32_t node_id) {
  std::lock_guard lock(core_->mu);
  if (core_->peers.erase(node_id) > 0) core_->ReindexLocked();
}

std::string Bind::PeerPath(uint32_t node_id) const {
  std::lock_guard lock(core_->mu);
  auto it = core_->peers.find(node_id);
  if (it == core_->peers.end()) return "unknown";
  const PeerState& p = it->second;
  const base::MonoTime now = core_->clock.Mono();
  if (p.DirectOK(now)) return "direct " + p.best.String();
  if (core_->RelayEnabled() && now - p.last_relay < kFreshness) return "relay";
  return "searching";
}

void Core::ReindexLocked() {
  by_addr.clear();
  by_ip.clear();
  auto add = [this](const AddrPort& ap, uint32_t id) {
    by_addr[ap] = id;
    auto& ids = by_ip[ap.Addr()];
    if (std::ranges::find(ids, id) == ids.end()) ids.push_back(id);
  };
  for (const auto& [id, p] : peers) {
    for (const AddrPort& c : p.candidates) add(c, id);
    if (p.best.IsValid()) add(p.best, id);
  }
}

void Core::MarkDirectLocked(const AddrPort& source, uint32_t node_id) {
  auto it = peers.find(node_id);
  if (it == peers.end()) return;
  PeerState& p = it->second;
  if (source != p.best) {
    base::Logf(cfg.logf, "magic: node {} direct via {}", node_id, source.String());
    p.best = source;
    ReindexLocked();
  }
  p.last_rx = clock.Mono();
}

void Core::HandlePunch(MeshSocket& sock, std::span<const uint8_t> probe, const AddrPort& source) {
  const auto from = ReadProbe(probe);
  if (!from) return;
  bool reply = false;
  {
    std::lock_guard lock(mu);
    auto it = peers.find(*from);
    if (it == peers.end()) return;
    PeerState& p = it->second;
    // Ports are not compared: a NAT may send the probe out from a new port.
    const bool known_ip = std::ranges::any_of(
        p.candidates, [&](const AddrPort& c) { return c.Addr() == source.Addr(); });
    if (!known_ip) return;
    if (source != p.best) {
      base::Logf(cfg.logf, "magic: node {} punched through from {}", *from, source.String());
      p.best = source;
      ReindexLocked();
    }
    const base::MonoTime now = clock.Mono();
    p.last_rx = now;
    if (base::IsZero(p.last_reply) || now - p.last_reply > kReplySpacing) {
      p.last_reply = now;
      reply = true;
    }
  }
  if (reply) (void)sock.WriteTo(EncodeProbe(cfg.node_id), source);
}

void Core::PunchRound(MeshSocket& sock) {
  const auto probe = EncodeProbe(cfg.node_id);
  std::vector<AddrPort> targets;
  {
    std::lock_guard lock(mu);
    const base::MonoTime now = clock.Mono();
    for (const auto& [id, p] : peers) {
      if (!p.DirectOK(now)) targets.insert(targets.end(), p.candidates.begin(), p.candidates.end());
    }
  }
  for (const AddrPort& to : targets) (void)sock.WriteTo(probe, to);
}

}  // namespace tarn::magic
