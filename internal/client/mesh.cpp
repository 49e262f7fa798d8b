/*
 * Turns a State into a running mesh and decides when a running one can be kept. BuildMesh first
 * works out everything that needs no cleanup (relay, key, addresses), then stacks transport,
 * adapter, shared adapter and engine, each built on the ones before, and on failure closes the
 * outermost layer that exists. For a later State, ServesAlike tells whether the mesh still fits;
 * if so, TakeRelayToken is enough. The two resolvers at the end turn text into addresses, trying a
 * literal before the system's resolver where a port is given.
 */
#include "internal/client/mesh.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "internal/base/encoding.h"
#include "internal/keys/keys.h"
#include "internal/relay/frames.h"

namespace tarn::client {
namespace {

// The device logs on the service's standard output, not through the daemon's log function.
void WriteDeviceLine(std::string_view line) {
  // One lock for the whole process: text and newline are written by separate calls, and lines from
  // two threads would otherwise mix. The flush makes each line appear at once even when stdout is
  // a pipe.
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// RelayOf fills both fields or neither, so an empty addr alone says that there is no relay.
struct Relay {
  std::optional<net::AddrPort> addr;
  relay::Token token{};
};

// The State's relay token; none unless it is 16 bytes of hexadecimal.
std::optional<relay::Token> RelayToken(const State& st) {
  auto bytes = base::HexDecode(st.relay_token);
  relay::Token token{};
  // The size is checked before the copy, which writes as many bytes as were decoded: 32 digits
  // give the 16 that fit, 30 give 15 and count as no token.
  if (!bytes || bytes->size() != token.size()) return std::nullopt;
  std::copy(bytes->begin(), bytes->end(), token.begin());
  return token;
}

// The relay of the State; none when its address does not resolve (said in the log) or its
// token is not 16 bytes of hexadecimal (said nowhere: such a State has no relay at all).
Relay RelayOf(const State& st, const Config& cfg, const base::Context& ctx) {
  Relay out;
  if (st.relay_addr.empty()) return out;
  auto addr = ResolveUDP(ctx, st.relay_addr);
  if (!addr) {
    cfg.Logf("relay address {:?} unusable ({}); continuing without a relay", st.relay_addr,
             addr.error());
    return out;
  }
  const std::optional<relay::Token> token = RelayToken(st);
  if (!token) return out;
  out.addr = *addr;
  out.token = *token;
  return out;
}

// The clock is passed as a shared_ptr with an empty owner (the aliasing constructor), so the
// transport can drop its pointer without deleting the daemon's clock.
magic::Config TransportConfig(const State& st, const Config& cfg, const Relay& relay) {
  magic::Config t{
      .node_id = st.node_id,
      .relay_addr = relay.addr,
      .relay_token = relay.token,
      .include_loopback = cfg.test_loopback,
      .logf = cfg.log,
      // The daemon's clock outlives every mesh it builds.
      .clock = std::shared_ptr<base::Clock>(std::shared_ptr<void>(), cfg.clock),
  };
  // An empty list keeps the default servers of magic::Config instead of switching them off.
  if (!cfg.stun_servers.empty()) t.stun_servers = cfg.stun_servers;
  return t;
}

// A factory is told the node's prefix; the system adapter gets only its name and MTU here, and its
// address later from Configure.
base::Result<engine::TUN> MakeAdapter(const Config& cfg, const net::Prefix& node_prefix) {
  if (cfg.tun_factory) return cfg.tun_factory(node_prefix, cfg.mtu);
  return engine::NewSystemTUN(cfg.tun_name, static_cast<int>(cfg.mtu));
}

// Reads s.netsh without a check, so it may be called only when that is set, as BuildMesh makes
// sure.
base::Result<void> Configure(const MeshSettings& s, const std::string& ifname,
                             const net::Prefix& node_prefix) {
  if (!node_prefix.Addr().Is4()) {
    return base::Fail(base::Errorf("the mesh address {} is not IPv4", node_prefix.Addr().String()));
  }
  return netcfg::Apply(s.ctx, *s.netsh, ifname, node_prefix, static_cast<int>(s.config.mtu));
}

}  // namespace

void Mesh::Close() const { engine->Close(); }

void Mesh::TakeRelayToken(const State& st) const {
  if (const std::optional<relay::Token> token = RelayToken(st)) bind->SetRelayToken(*token);
}

bool ServesAlike(const State& built, const State& next) {
  // Tokens are compared by usability, not by value: two different valid tokens are alike, a valid
  // and a malformed one are not. The relay address is compared as text, without a lookup.
  return built.node_id == next.node_id && built.node_ip == next.node_ip &&
         built.network_cidr == next.network_cidr && built.relay_addr == next.relay_addr &&
         RelayToken(built).has_value() == RelayToken(next).has_value();
}

base::Result<Mesh> BuildMesh(const State& st, const MeshSettings& settings) {
  const Config& cfg = settings.config;
  const Relay relay = RelayOf(st, cfg, settings.ctx);
  auto key = keys::ParsePrivateKey(st.private_key);
  if (!key) return base::Fail(base::Error("invalid private key in state; log in again"));
  auto node_ip = net::ParseAddr(st.node_ip);
  if (!node_ip) return base::Fail(base::Errorf("node ip: {}", node_ip.error()));
  auto network = net::ParsePrefix(st.network_cidr);
  if (!network) return base::Fail(base::Errorf("network cidr: {}", network.error()));
  const net::Prefix node_prefix(*node_ip, network->Bits());

  auto bind = magic::Bind::New(TransportConfig(st, cfg, relay));
  auto tun = MakeAdapter(cfg, node_prefix);
  if (!tun) return base::Fail(base::Errorf("create tun: {}", tun.error()));
  auto share = engine::NewSharedTUN(tun->adapter, *node_ip, *network, static_cast<int>(cfg.mtu),
                                    cfg.log);
  // The adapter is closed directly only here; once it is wrapped, closing goes through the shared
  // adapter, and after that through the engine.
  if (!share) {
    (void)tun->adapter->Close();
    return base::Fail(base::Errorf("network sharing: {}", share.error()));
  }
  (*share)->SetEnabled(!st.share_off);
  auto eng = engine::Engine::New(*key, bind, *share,
                                 {.verbose = cfg.verbose, .log = WriteDeviceLine, .clock = cfg.clock});
  if (!eng) {
    (void)(*share)->Close();
    return base::Fail(eng.error());
  }
  // From here on a single mesh.Close() undoes everything. The name comes from the adapter, not
  // from the config, since Configure must address the one that was really made.
  Mesh mesh{.engine = std::move(*eng),
            .bind = bind,
            .share = *share,
            .ifname = tun->name,
            .node_ip = *node_ip,
            .node_prefix = node_prefix,
            .relay = relay.addr};
  if (auto r = mesh.engine->Up(); !r) {
    mesh.Close();
    return base::Fail(base::Errorf("bring up device: {}", r.error()));
  }
  if (settings.netsh != nullptr) {
    if (auto r = Configure(settings, mesh.ifname, node_prefix); !r) {
      mesh.Close();
      return base::Fail(base::Errorf("configure {}: {}", mesh.ifname, r.error()));
    }
  }
  return mesh;
}

base::Result<net::AddrPort> ResolveUDP(const base::Context& ctx, std::string_view text,
                                       base::Duration limit) {
  if (auto literal = net::ParseAddrPort(text)) {
    return net::AddrPort(literal->Addr().Unmap(), literal->Port());
  }
  const size_t colon = text.rfind(':');
  // Refuses "host" (no colon), ":80" (no host) and "host:" (no port) before the resolver is asked.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) {
    return base::Fail(base::Errorf("address {}: missing port in address", text));
  }
  auto found = net::LookUp(
      ctx, {.host = std::string(text.substr(0, colon)), .service = std::string(text.substr(colon + 1))},
      limit);
  if (!found) return base::Fail(found.error());
  // The resolver's first choice wins; front() relies on a successful lookup holding at least one
  // address.
  const net::AddrPort first = found->front();
  return net::AddrPort(first.Addr().Unmap(), first.Port());
}

base::Result<std::vector<net::Addr>> ResolveIPv4(const base::Context& ctx, std::string_view host,
                                                 base::Duration limit) {
  auto found = net::LookUp(ctx, {.host = std::string(host), .family = net::Family::kIPv4}, limit);
  if (!found) return base::Fail(found.error());
  std::vector<net::Addr> out;
  for (const net::AddrPort& ap : *found) {
    // Keeps the first of equal addresses, so the order survives: a, b, a becomes a, b.
    if (std::ranges::find(out, ap.Addr()) == out.end()) out.push_back(ap.Addr());
  }
  return out;
}

}  // namespace tarn::client
