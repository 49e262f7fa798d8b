// The running mesh: the mesh transport, the adapter (the system's, or the user-space one in
// user-space mode) wrapped in the shared adapter, and the WireGuard engine on both, with the
// adapter's address configured. BuildMesh makes it from the State in one step and either
// returns all of it running or leaves nothing running; Close takes it apart in one step.
//
// Thread-safety: a Mesh is made once and then only read; its parts are safe to use from any
// thread (engine, transport and shared adapter have no lock of their own or a leaf one).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/client/config.h"
#include "internal/client/state.h"
#include "internal/engine/engine.h"
#include "internal/engine/shared_tun.h"
#include "internal/magic/bind.h"
#include "internal/net/ip_addr.h"
#include "internal/net/name_lookup.h"
#include "internal/netcfg/netcfg.h"
#include "internal/netcfg/netsh.h"

namespace tarn::client {

// Guests of a remote-desktop session may reach only this TCP port of this PC.
inline constexpr uint32_t kGuestPort = 41823;

struct Mesh {
  std::shared_ptr<engine::Engine> engine;
  std::shared_ptr<magic::Bind> bind;
  std::shared_ptr<engine::SharedTUN> share;
  std::string ifname;  // the adapter's name as its maker gave it
  net::Addr node_ip;
  net::Prefix node_prefix;  // the node's address with the network's prefix length
  std::optional<net::AddrPort> relay;  // none: no relay in use

  // Closes the engine's device, which closes the transport and the adapters.
  void Close() const;
  // The relay credential of a new registration of the same node; one that is not usable
  // changes nothing (such a State needs a mesh of its own, see ServesAlike).
  void TakeRelayToken(const State& st) const;
};

// Whether a mesh built for `built` serves `next` unchanged: the same node id, address,
// network and relay address, with a relay token usable in both or in neither. A new
// registration of the same node differs only in its tokens, so the mesh stays and takes the
// new relay token; anything more is a new identity on the mesh.
bool ServesAlike(const State& built, const State& next);

struct MeshSettings {
  const Config& config;
  // Configures the adapter; none in user-space mode (Config::skip_netcfg).
  netcfg::Netsh* netsh = nullptr;
  // Bounds the adapter's configuration.
  base::Context ctx = base::Context::Background();
};

// Builds the mesh for the State: relay, key, addresses, transport, adapter, shared adapter,
// engine, device up, adapter configured. An unusable relay is logged and left out; any other
// failure undoes what was built and reads "invalid private key in state; log in again",
// "node ip: ...", "network cidr: ...", "create tun: ...", "network sharing: ...", the
// engine's own error, "bring up device: ..." or "configure <adapter>: ...".
base::Result<Mesh> BuildMesh(const State& st, const MeshSettings& settings);

// A lookup made while a lock that the status view or a stop needs is held waits no longer
// than this; the lookup goes on by itself, and the next attempt finds its answer.
inline constexpr base::Duration kHeldLookupLimit = std::chrono::milliseconds(500);

// address:port (IPv6 in brackets), else a host name and port through the system's resolver,
// waited for until ctx ends or `limit` passes; an IPv4-mapped IPv6 address comes back as
// plain IPv4.
base::Result<net::AddrPort> ResolveUDP(const base::Context& ctx, std::string_view text,
                                       base::Duration limit = net::kLookupLimit);
// Every IPv4 address of a host name (or the address a literal names), in the resolver's
// order, waited for as above.
base::Result<std::vector<net::Addr>> ResolveIPv4(const base::Context& ctx, std::string_view host,
                                                 base::Duration limit = net::kLookupLimit);

}  // namespace tarn::client
