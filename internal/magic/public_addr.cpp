// The node's public endpoint and the relay registration: STUN rounds and their answers,
// relay hellos and their acknowledgements.
#include <algorithm>
#include <system_error>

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

std::vector<AddrPort> Core::ResolveSTUN(const std::vector<std::string>& names,
                                        const base::Context& ctx) {
  // All at once, so that a round waits for the slowest name rather than for their sum.
  std::vector<base::Result<AddrPort>> found(names.size(), base::Fail(base::Error("not resolved")));
  std::vector<base::Task> lookups;
  for (size_t i = 1; i < names.size(); ++i) {
    try {
      lookups.push_back(base::StartTask("magic-stun-lookup", [this, &names, &found, &ctx, i] {
        found[i] = cfg.resolve(ctx, names[i]);
      }));
    } catch (const std::system_error&) {
      found[i] = cfg.resolve(ctx, names[i]);
    }
  }
  if (!names.empty()) found[0] = cfg.resolve(ctx, names[0]);
  for (const base::Task& t : lookups) t.Wait();
  std::vector<AddrPort> fresh;
  const base::MonoTime now = clock.Mono();
  std::lock_guard lock(mu);
  for (size_t i = 0; i < names.size(); ++i) {
    if (!found[i]) {
      // Not remembered as failed when the round was cut short: the name was not answered.
      if (!ctx.Done()) stun_failed[names[i]] = now;
      continue;
    }
    stun_failed.erase(names[i]);
    const AddrPort n = Normalise(*found[i]);
    if (std::ranges::find(fresh, n) == fresh.end()) fresh.push_back(n);
  }
  return fresh;
}

void Core::STUNRound(MeshSocket& sock, const base::Context& ctx) {
  if (!STUNEnabled()) return;
  std::vector<std::string> names;
  {
    std::lock_guard lock(mu);
    const base::MonoTime now = clock.Mono();
    if (stun_addrs.empty() || now - stun_resolved > kSTUNResolveAge) {
      for (const std::string& server : *cfg.stun_servers) {
        auto failed = stun_failed.find(server);
        if (failed == stun_failed.end() || now - failed->second >= kSTUNFailedNameAge) {
          names.push_back(server);
        }
      }
    }
  }
  if (!names.empty()) {
    // Names are resolved without mu: a slow resolver must not stall the mesh traffic.
    std::vector<AddrPort> fresh = ResolveSTUN(names, ctx);
    if (ctx.Done()) return;
    std::lock_guard lock(mu);
    // A name skipped for having failed lately had no address to keep.
    stun_addrs = std::move(fresh);
    stun_resolved = clock.Mono();
  }
  std::vector<AddrPort> servers;
  {
    std::lock_guard lock(mu);
    servers = stun_addrs;
    const base::MonoTime now = clock.Mono();
    std::erase_if(stun_tx, [&](const auto& tx) { return now - tx.second > kSTUNTxLifetime; });
  }
  for (const AddrPort& server : servers) {
    auto req = NewBindingRequest();
    if (!req) continue;
    {
      std::lock_guard lock(mu);
      stun_tx[req->tx] = clock.Mono();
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
