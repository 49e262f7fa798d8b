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

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/network_v4.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netcfg/netsh.h"

namespace tarn::netcfg {

using IPAddress = boost::asio::ip::address;
using IPv4Address = boost::asio::ip::address_v4;
// An IPv4 address together with a prefix length (the host address is kept as given).
using IPv4Prefix = boost::asio::ip::network_v4;

// The physical route toward an address.
struct Route {
  // Interface index of the route; 0 means no route.
  uint32_t IfIndex = 0;
  // The route's IPv4 gateway; unset when the interface has none.
  std::optional<IPv4Address> Gateway;
};

// The adapter settings of a public server.
struct ExitConfig {
  std::string Interface;
  IPv4Prefix Addr;
  // In order of preference; may be empty.
  std::vector<IPAddress> DNS;
  // 0 or less leaves the MTU unchanged.
  int MTU = 0;
  // The server's address, which must keep using the physical route.
  IPAddress Endpoint;
  // The physical route toward Endpoint.
  Route Via;
};

// Everything into the mesh adapter, through another node.
struct ViaConfig {
  std::string Interface;
  std::vector<IPAddress> DNS;
  // Carried with the record for the caller; not read here.
  Route Via;
};

inline constexpr base::ErrorKind ErrNoRouteToServer{"no route to the public server"};
inline constexpr base::ErrorKind ErrNeedIPv4{"public servers need an IPv4 address"};

// The mesh adapter: its address and mask, the MTU when above 0, and no DNS servers.
base::Result<void> Apply(const base::Context& ctx, Netsh& netsh, std::string_view name,
                         const IPv4Prefix& addr, int mtu);

// The public-server adapter, the host route to the server and the split default routes.
base::Result<void> ApplyExit(const base::Context& ctx, Netsh& netsh, const ExitConfig& cfg);
// Deletes the host route to the server; the rest goes with the adapter.
base::Result<void> RemoveExit(const base::Context& ctx, Netsh& netsh, const ExitConfig& cfg);

// Routes everything into the mesh adapter and gives it the DNS servers.
base::Result<void> ApplyVia(const base::Context& ctx, Netsh& netsh, const ViaConfig& cfg);
// Removes those routes and DNS servers; reports the first failure to remove an IPv4 route.
base::Result<void> RemoveVia(const base::Context& ctx, Netsh& netsh, const ViaConfig& cfg);

// The route of one address into the named adapter.
base::Result<void> AddHostRoute(const base::Context& ctx, Netsh& netsh, std::string_view name,
                                const IPAddress& addr);
base::Result<void> RemoveHostRoute(const base::Context& ctx, Netsh& netsh, std::string_view name,
                                   const IPAddress& addr);

// The physical route toward an IPv4 address (an IPv4-mapped IPv6 address does not count).
base::Result<Route> BestRoute(const IPAddress& addr);

}  // namespace tarn::netcfg
