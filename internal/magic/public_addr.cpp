// The node's public endpoint and the relay registration: STUN rounds and their answers,
// relay hellos and their acknowledgements.
#include <algorithm>

#include "internal/magic/core.h"

namespace tarn::magic {
void Core::SendHello(MeshSocket& sock) {
  if (!RelayEnabled()) return;
  relay::Token token;
  {
    std::lock_guard lock(mu);
    token = relay_token;
  }
  (void)sock.WriteTo(relay::EncodeHello(cfg.node_id, token), *cfg.relay_addr);
}

void Core::RecordRelayAck(std::span<const uint8_t> frame) {
  const auto ack = relay::DecodeHelloAck(frame);
  if (!ack) return;
  relay_ack.store(NowNanos());
  // The relay's view is a fallback: it never replaces an endpoint already stored.
  auto seen = std::make_shared<const AddrPort>(net::Addr::FromBytes(ack->AddressBytes()), ack->port);
  std::shared_ptr<const AddrPort> none;
  public_addr.compare_exchange_strong(none, std::move(seen));
}

bool Core::RelayConnected() {
  const int64_t ack = relay_ack.load();
  if (!RelayEnabled() || ack == 0) return false;
  const base::Duration window = 2 * cfg.hello_interval + kRelayConnectedSlack;
  return NowNanos() - ack < window.count();
}

std::optional<AddrPort> Core::PublicAddr() const {
  auto p = public_addr.load();
  if (!p) return std::nullopt;
  return *p;
}

void Core::STUNRound(MeshSocket& sock) {
  if (!STUNEnabled()) return;
  bool resolve = false;
  {
    std::lock_guard lock(mu);
    resolve = stun_addrs.empty() || clock.Now() - stun_resolved > kSTUNResolveAge;
  }
  if (resolve) {
    // Names are resolved without mu: a slow resolver must not stall the mesh traffic.
    std::vector<AddrPort> fresh;
    for (const std::string& server : *cfg.stun_servers) {
      auto a = cfg.resolve(server);
      if (!a) continue;
      const AddrPort n = Normalise(*a);
      if (std::ranges::find(fresh, n) == fresh.end()) fresh.push_back(n);
    }
    std::lock_guard lock(mu);
    stun_addrs = std::move(fresh);
    stun_resolved = clock.Now();
  }
  std::vector<AddrPort> servers;
  {
    std::lock_guard lock(mu);
    servers = stun_addrs;
    const base::Time now = clock.Now();
    std::erase_if(stun_tx, [&](const auto& tx) { return now - tx.second > kSTUNTxLifetime; });
  }
  for (const AddrPort& server : servers) {
    auto req = NewBindingRequest();
    if (!req) continue;
    {
      std::lock_guard lock(mu);
      stun_tx[req->tx] = clock.Now();
    }
    (void)sock.WriteTo(req->bytes, server);
  }
}

void Core::HandleSTUN(std::span<const uint8_t> message) {
  auto resp = ParseBindingResponse(message);
  if (!resp) return;
  {
    std::lock_guard lock(mu);
    // Each request is answered at most once; an answer to a discarded request is dropped.
    if (stun_tx.erase(resp->tx) == 0) return;
  }
  const AddrPort mapped = Normalise(resp->mapped);
  auto fresh = std::make_shared<const AddrPort>(mapped);
  auto old = public_addr.exchange(fresh);
  if (!old || *old != mapped) base::Logf(cfg.logf, "magic: public endpoint {}", mapped.String());
}

}  // namespace tarn::magic
