// Settings of the system's network adapters: the mesh adapter's address, MTU and DNS servers,
// the public-server adapter with its split default routes and the host route that keeps the
// server itself on the physical path, the routes and DNS servers of via, and host routes of
// remote-desktop guests. Every change is a netsh command run through a Netsh; the physical
// route toward an address comes from the system's own route lookup.
//
// Nothing is kept between calls: each operation runs its commands one after another in the
// calling thread and blocks while they run. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/net/ip_addr.h"
#include "internal/netcfg/netsh.h"

namespace tarn::netcfg {

// The physical route toward an address.
struct Route {
  // Interface index of the route; 0 means no route.
  uint32_t if_index = 0;
  // The route's IPv4 gateway; unset when the interface has none.
  std::optional<net::Addr> gateway;
  // It is the PC's default route (not one of its own toward the address): a host route made
  // from it follows the default route when the PC's network changes.
  bool is_default = false;

  bool operator==(const Route& o) const {
    return if_index == o.if_index && gateway == o.gateway;
  }
};

// One address that keeps its physical route while everything else goes elsewhere.
struct HostRoute {
  net::Addr addr;
  Route via;  // names an interface
};

// The adapter settings of a public server.
struct ExitConfig {
  // The adapter's name.
  std::string iface;
  // The adapter's IPv4 address with its prefix length (the host address as given).
  net::Prefix addr;
  // In order of preference; may be empty.
  std::vector<net::Addr> dns;
  // 0 or less leaves the MTU unchanged.
  int mtu = 0;
  // The server's address, which must keep using the physical route.
  net::Addr endpoint;
  // The physical route toward the endpoint.
  Route via;
  // Further addresses that stay on the physical path (the control server's).
  std::vector<HostRoute> direct;
};

// Everything into the mesh adapter, through another node.
struct ViaConfig {
  std::string iface;
  std::vector<net::Addr> dns;
  // Carried with the record for the caller; not read here.
  Route via;
  // Addresses that stay on the physical path (the control server's, the relay's).
  std::vector<HostRoute> direct;
};

inline constexpr base::ErrorKind ErrNoRouteToServer{"no route to the public server"};
inline constexpr base::ErrorKind ErrNeedIPv4{"public servers need an IPv4 address"};

// The mesh adapter: its IPv4 address and mask, the MTU when above 0, and no DNS servers.
base::Result<void> Apply(const base::Context& ctx, Netsh& netsh, std::string_view name,
                         const net::Prefix& addr, int mtu);

// The public-server adapter, the host routes to the server and the direct addresses, and the
// split default routes. A failed IPv4 route takes the host routes back.
base::Result<void> ApplyExit(const base::Context& ctx, Netsh& netsh, const ExitConfig& cfg);
// Deletes the host routes; the rest goes with the adapter. Reports the first failure.
base::Result<void> RemoveExit(const base::Context& ctx, Netsh& netsh, const ExitConfig& cfg);

// Routes everything but the direct addresses into the mesh adapter and gives it the DNS
// servers. A failed IPv4 route undoes all of it. Routes that are there already count as added,
// so that what is left of an earlier ApplyExit or ApplyVia can be completed.
base::Result<void> ApplyVia(const base::Context& ctx, Netsh& netsh, const ViaConfig& cfg);
// Removes those routes and DNS servers; reports the first failure to remove an IPv4 route.
base::Result<void> RemoveVia(const base::Context& ctx, Netsh& netsh, const ViaConfig& cfg);

// Whether what ApplyExit set up still holds by the system's route lookup: the server and the
// direct addresses on their physical routes (those made from the default route on the one the
// PC has now), and an address of each IPv4 half in the adapter. False once the adapter is gone
// or its link went down (which takes its routes with it), and once the PC's address or default
// route changed under the host routes.
bool ExitInForce(const ExitConfig& cfg);
// The same for ApplyVia: the direct addresses on their physical routes and an address of each
// IPv4 half in the mesh adapter.
bool ViaInForce(const ViaConfig& cfg);

// Deletes host routes that kept addresses on their physical path, as RemoveExit and RemoveVia
// do; every one is tried. The first failure.
base::Result<void> RemoveDirectRoutes(const base::Context& ctx, Netsh& netsh,
                                      const std::vector<HostRoute>& hosts);

// The route of one address into the named adapter.
base::Result<void> AddHostRoute(const base::Context& ctx, Netsh& netsh, std::string_view name,
                                const net::Addr& addr);
base::Result<void> RemoveHostRoute(const base::Context& ctx, Netsh& netsh, std::string_view name,
                                   const net::Addr& addr);

// The physical route toward an IPv4 address (an IPv4-mapped IPv6 address does not count).
base::Result<Route> BestRoute(const net::Addr& addr);
// The same while the adapter may hold split default routes: where the system would send the
// address into the adapter, the PC's default route.
base::Result<Route> BestRouteAvoiding(const net::Addr& addr, std::string_view adapter);
// The PC's default IPv4 route (the one with the lowest metric), marked is_default; fails when
// it has none.
base::Result<Route> DefaultRoute();

}  // namespace tarn::netcfg
