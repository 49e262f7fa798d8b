/*
 * Gives a node a key and an address on a running public server and returns the finished tunnel
 * configuration. Connect finds the node's lease or a free address, sends the peer change to the
 * server, and records the lease once the server has accepted it. Addresses are compared among
 * leases of the same exit, so two exits with equal pools may give out the same one.
 */
#include "tools/control/exit_servers.h"

#include <set>

#include <fmt/format.h>

#include "internal/keys/keys.h"

namespace tarn::controlserver {
namespace {

// The next free host address of the pool: past the network address and the server's .1.
base::Result<net::Addr> FreeAddress(const net::Prefix& pool, const std::set<net::Addr>& taken) {
  if (!pool.Addr().Is4() || pool.Bits() > 30) {
    return base::Fail(base::Error("public server: the pool is not an IPv4 prefix of /30 or wider"));
  }
  const net::Prefix network = pool.Masked();
  const auto b = network.Addr().Bytes();
  const uint32_t base = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  const uint32_t size = uint32_t{1} << (32 - pool.Bits());
  // Starting at 2 and stopping before size - 1 leaves out the broadcast address too: a /24 offers
  // .2 to .254, and a /30 has the single address .2.
  for (uint32_t i = 2; i + 1 < size; ++i) {
    const uint32_t v = base + i;
    const net::Addr a = net::Addr::V4({uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8),
                                       uint8_t(v)});
    if (!taken.contains(a)) return a;
  }
  return base::Fail(base::Error("public server: no free address left"));
}

}  // namespace

base::Result<control::ExitConfig> ExitPeers::Connect(const control::ExitConfig& tmpl,
                                                     const ExitServer& server, uint32_t node_id) {
  auto key = keys::NewPrivateKey();
  if (!key) return base::Fail(key.error());
  std::lock_guard lock(mu_);
  const auto id = std::make_pair(tmpl.exit.id, node_id);
  std::string lines;
  net::Addr addr;
  if (auto it = leases_.find(id); it != leases_.end()) {
    addr = it->second.addr;
    // The old key is removed in the same request and ahead of the new peer, which takes over its
    // address.
    lines += fmt::format("public_key={}\nremove=true\n", it->second.public_hex);
  } else {
    std::set<net::Addr> taken;
    for (const auto& [k, lease] : leases_) {
      if (k.first == tmpl.exit.id) taken.insert(lease.addr);
    }
    auto free = FreeAddress(server.pool, taken);
    if (!free) return base::Fail(free.error());
    addr = *free;
  }
  const std::string public_hex = key->Public().Hex();
  lines += fmt::format("public_key={}\nreplace_allowed_ips=true\nallowed_ip={}/32\n", public_hex,
                       addr.String());
  // A failure returns before leases_ changes, so the next attempt starts from the old key and
  // address, or from none.
  if (auto r = UapiSet(server.uapi, lines); !r) {
    return base::Fail(base::Errorf("public server {}: {}", tmpl.exit.id, r.error()));
  }
  leases_[id] = {.public_hex = public_hex, .addr = addr};
  control::ExitConfig out = tmpl;
  out.private_key = key->String();
  out.addresses = {addr.String() + "/32"};
  return out;
}

}  // namespace tarn::controlserver
