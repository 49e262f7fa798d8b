/*
 * Builds, closes and reroutes the tunnel to a public server. BuildExit checks the configuration,
 * looks up the physical route, starts the engine, and only then records and applies the adapter
 * settings. The `net` member holds what was applied and `routed` says whether it needs undoing;
 * CloseExit and RerouteExit work from these two. All three expect to be called under the feature's
 * lock, with the same netsh and record for one tunnel.
 */
#include "internal/client/routes/exit_tunnel.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "internal/client/mesh.h"
#include "internal/netcfg/exit_dns.h"
#include "internal/wireguard/udp_transport.h"

namespace tarn::client {
namespace {

// The first entry that is an IPv4 address with a prefix length.
std::optional<net::Prefix> TunnelAddress(const std::vector<std::string>& addresses) {
  for (const std::string& a : addresses) {
    if (a.find('/') == std::string::npos) continue;
    auto p = net::ParsePrefix(a);
    if (p && p->Addr().Is4()) return *p;
  }
  return std::nullopt;
}

std::vector<net::Prefix> AllowedIPs(const std::vector<std::string>& texts) {
  std::vector<net::Prefix> out;
  for (const std::string& t : texts) {
    if (auto p = net::ParsePrefix(t); p && p->IsValid()) out.push_back(*p);
  }
  // With no readable entry the server is allowed all IPv4 and IPv6 traffic. Unreadable entries
  // beside a good one are just dropped.
  if (out.empty()) {
    out.push_back(*net::ParsePrefix("0.0.0.0/0"));
    out.push_back(*net::ParsePrefix("::/0"));
  }
  return out;
}

std::vector<net::Addr> DNSServers(const std::vector<std::string>& texts) {
  std::vector<net::Addr> out;
  for (const std::string& t : texts) {
    if (auto a = net::ParseAddr(t)) out.push_back(*a);
  }
  return out;
}

// The routes ApplyExit adds on the physical path: the server's, then the direct ones.
std::vector<netcfg::HostRoute> HostRoutesOf(const netcfg::ExitConfig& net) {
  // This list is what goes into the record, so it must match what ApplyExit adds; a route missing
  // here would stay behind after a crash.
  std::vector<netcfg::HostRoute> out = {{.addr = net.endpoint, .via = net.via}};
  out.insert(out.end(), net.direct.begin(), net.direct.end());
  return out;
}

base::Result<engine::TUN> MakeAdapter(const Config& cfg, const net::Prefix& addr, int mtu) {
  // The address is handed only to a factory; for the system adapter it is set later, through
  // ExitConfig::addr.
  if (cfg.tun_factory) return cfg.tun_factory(addr, mtu);
  return engine::NewSystemTUN(kPublicTUNName, mtu);
}

}  // namespace

std::optional<engine::PeerStatus> ExitTunnel::Server() const {
  if (!eng) return std::nullopt;
  auto status = eng->Status();
  if (!status) return std::nullopt;
  auto it = status->find(peer);
  if (it == status->end()) return std::nullopt;
  return it->second;
}

base::MonoTime ExitTunnel::LastHandshake() const {
  const auto server = Server();
  return server ? server->last_handshake_mono : base::MonoTime{};
}

base::Result<ExitTunnel> BuildExit(const control::ExitConfig& cfg, const ExitSettings& s) {
  const Config& config = s.config;
  auto key = keys::ParsePrivateKey(cfg.private_key);
  if (!key) return base::Fail(base::Error("public server: the private key is unusable"));
  auto server = keys::ParsePublicKey(cfg.peer_public_key);
  if (!server) return base::Fail(base::Error("public server: the server key is unusable"));
  std::string preshared_hex;
  if (!cfg.preshared_key.empty()) {
    auto psk = keys::ParsePublicKey(cfg.preshared_key);  // the same 32-byte base64 form
    if (!psk) return base::Fail(base::Error("public server: the preshared key is unusable"));
    preshared_hex = psk->Hex();
  }
  const std::optional<net::Prefix> addr = TunnelAddress(cfg.addresses);
  if (!addr) return base::Fail(base::Error("public server: no IPv4 address in the configuration"));
  // Under the public server's lock, which the status view takes too.
  auto endpoint = ResolveUDP(s.ctx, cfg.endpoint, kHeldLookupLimit);
  if (!endpoint) {
    return base::Fail(base::Errorf("public server: endpoint \"{}\": {}", cfg.endpoint,
                                   endpoint.error()));
  }
  const std::vector<net::Prefix> allowed = AllowedIPs(cfg.allowed_ips);
  // A zero or negative MTU in the configuration means the default of 1420.
  const int mtu = cfg.mtu > 0 ? static_cast<int>(cfg.mtu) : kExitDefaultMTU;

  const net::Addr server_ip = endpoint->Addr();
  netcfg::Route route;
  // Looked up before the adapter exists and the default routes change, so the answer is the
  // physical path. When skipped, the route keeps interface index 0 and no socket is bound below.
  if (!config.skip_netcfg) {
    auto best = netcfg::BestRoute(server_ip);
    if (!best) return base::Fail(base::Errorf("public server: {}", best.error()));
    route = *best;
  }

  auto tun = MakeAdapter(config, *addr, mtu);
  if (!tun) return base::Fail(base::Errorf("public server: create tun: {}", tun.error()));
  auto transport = std::make_shared<wireguard::UdpTransport>();
  auto made = engine::Engine::New(*key, transport, tun->adapter,
                                  {.verbose = config.verbose, .log = config.log,
                                   .clock = config.clock});
  // No engine owns the adapter yet, so it is closed by hand; in the later failures eng->Close()
  // takes it down.
  if (!made) {
    (void)tun->adapter->Close();
    return base::Fail(made.error());
  }
  std::shared_ptr<engine::Engine> eng = std::move(*made);
  if (auto r = eng->Up(); !r) {
    eng->Close();
    return base::Fail(base::Errorf("public server: bring up device: {}", r.error()));
  }
  if (route.if_index != 0) {
    // Ties the tunnel's own packets to the physical interface before the peer is set. Otherwise
    // the split default routes could send them back into the tunnel. A failure is logged and the
    // build goes on.
    if (auto r = transport->BindSocketToInterface(route.if_index, /*blackhole=*/false); !r) {
      config.Logf("public server: bind socket to interface {}: {}", route.if_index, r.error());
    }
  }
  if (auto r = eng->SetUplink(*server, preshared_hex, *endpoint, kExitKeepalive, allowed); !r) {
    eng->Close();
    return base::Fail(r.error());
  }

  ExitTunnel t{.loc = cfg.exit,
               .eng = std::move(eng),
               .peer = *server,
               .ifname = tun->name,
               .endpoint = endpoint->String(),
               .since = config.clock->Now(),
               .since_mono = config.clock->Mono(),
               .net = {.iface = tun->name,
                       .addr = *addr,
                       .dns = DNSServers(cfg.dns),
                       .mtu = mtu,
                       .endpoint = server_ip,
                       .via = route}};
  std::ranges::copy_if(s.direct, std::back_inserter(t.net.direct),
                       [&](const netcfg::HostRoute& h) { return h.addr != server_ip; });
  if (!config.skip_netcfg && s.netsh != nullptr) {
    // Recorded first: a crash in between leaves a record of routes that may not exist, rather than
    // routes nobody knows of. The adapter is named only when DNS servers will be set.
    if (s.record != nullptr) {
      s.record->Note(t.net.dns.empty() ? "" : t.ifname, HostRoutesOf(t.net));
    }
    if (auto r = netcfg::ApplyExit(s.ctx, *s.netsh, t.net); !r) {
      // CloseExit undoes settings only when this is set, so it must be set before the call.
      t.routed = true;  // whatever part of it took hold is undone with the rest
      CloseExit(t, s);
      return base::Fail(base::Errorf("public server: configure {}: {}", t.ifname, r.error()));
    }
    t.routed = true;
    t.routes_seen = netcfg::ExitInForce(t.net);
  }
  return t;
}

void CloseExit(ExitTunnel& t, const ExitSettings& s) {
  // Settings go before the engine, because the DNS servers are cleared by the adapter's name and
  // the adapter disappears with the engine.
  if (t.routed && s.netsh != nullptr) {
    if (auto r = netcfg::RemoveExit(s.ctx, *s.netsh, t.net); !r) {
      s.config.Logf("public server: remove route: {}", r.error());
    }
    if (!t.net.dns.empty()) {
      if (auto r = netcfg::ClearDNS(s.ctx, *s.netsh, t.ifname); !r) {
        s.config.Logf("public server: remove DNS servers: {}", r.error());
      }
    }
    if (s.record != nullptr) s.record->Clear();  // every route was tried; a failure is logged
  }
  // With this false and the engine released, a second CloseExit finds nothing to do.
  t.routed = false;
  if (t.eng) t.eng->Close();
  t.eng.reset();
}

base::Result<void> RerouteExit(ExitTunnel& t, const ExitSettings& s) {
  if (!t.routed || s.netsh == nullptr) return {};
  // Changes are made on a copy, so when no path to the server is found, t.net still describes what
  // was applied and CloseExit can remove it.
  netcfg::ExitConfig next = t.net;
  // The tunnel's own split routes may still be there: the physical path avoids its adapter.
  auto server = netcfg::BestRouteAvoiding(next.endpoint, t.ifname);
  if (!server) return base::Fail(base::Errorf("public server: {}", server.error()));
  next.via = *server;
  for (netcfg::HostRoute& h : next.direct) {
    // An address with no new route keeps its old one.
    if (auto route = netcfg::BestRouteAvoiding(h.addr, t.ifname)) h.via = *route;
  }
  (void)netcfg::RemoveExit(s.ctx, *s.netsh, t.net);  // what is left of the old host routes
  // The old routes are removed using the old t.net, then the new ones are recorded and stored in
  // t.net before they are applied. If ApplyExit fails halfway, `routed` is still true and
  // CloseExit removes the new routes, not the old.
  if (s.record != nullptr) s.record->Note(next.dns.empty() ? "" : t.ifname, HostRoutesOf(next));
  t.net = std::move(next);
  if (auto r = netcfg::ApplyExit(s.ctx, *s.netsh, t.net); !r) {
    return base::Fail(base::Errorf("public server: configure {}: {}", t.ifname, r.error()));
  }
  // Measured afresh, since what was seen of the old routes says nothing about the new ones.
  t.routes_seen = netcfg::ExitInForce(t.net);
  return {};
}

}  // namespace tarn::client
