/*
 * Builds netsh commands for adapters and routes, runs them in a fixed order, and checks the result
 * through the system's route lookup. Small builders produce argument lists, Run executes one and
 * turns a failure into an error, and the public functions chain them. ApplyExit and ApplyVia add
 * host routes for the addresses that must stay physical before they send both halves of the
 * address space into the adapter; the other way round, traffic to those addresses would enter the
 * adapter in between. After a failure in the later route steps, each calls its own Remove function
 * and still returns the first cause.
 */
#include "internal/netcfg/netcfg.h"

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/netcfg/route_lookup.h"
#include "internal/base/strings.h"

namespace tarn::netcfg {
namespace {

using Args = std::vector<std::string>;

// Two /1 routes cover the whole space and are more specific than a /0 route. They win by longest
// prefix while the PC's own default route stays in place, where LookupDefaultRoute can still find
// it.
constexpr std::array kIPv4Splits = {"0.0.0.0/1", "128.0.0.0/1"};
constexpr std::array kIPv6Splits = {"::/1", "8000::/1"};

// Runs one netsh command; a failure names the whole command, why it failed and what netsh said.
base::Result<void> Run(const base::Context& ctx, Netsh& netsh, const Args& args) {
  // netsh's own words go into the error's text, trimmed of blanks and line ends. AddRoute depends
  // on them being there.
  NetshResult r = netsh.Run(ctx, args);
  if (r.Ok()) return {};
  const std::string command = fmt::format("{}", fmt::join(args, " "));
  return base::Fail(base::Errorf("{} {}: {}: {}", "netsh", command, *r.error, base::TrimSpace(r.output)));
}

// The dotted mask of a prefix length from 0 to 32.
std::string MaskText(int bits) {
  // Shifting a 32-bit value by 32 is undefined, so length 0 is handled apart. Length 10 shifts by
  // 22, which gives 0xffc00000 and the text 255.192.0.0.
  const uint32_t mask = bits <= 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return fmt::format("{}.{}.{}.{}", mask >> 24, (mask >> 16) & 0xff, (mask >> 8) & 0xff,
                     mask & 0xff);
}

std::string HostPrefix(const net::Addr& addr) { return addr.String() + "/32"; }

// With gateway=none the address brings no default route along; routes are added by separate
// commands. An adapter name with blanks stays within one argument.
Args SetAddressArgs(std::string_view name, const net::Prefix& addr) {
  return {"interface",
          "ipv4",
          "set",
          "address",
          fmt::format("name={}", name),
          "source=static",
          "addr=" + addr.Addr().String(),
          "mask=" + MaskText(addr.Bits()),
          "gateway=none"};
}

// store=active makes the value last until the next restart only, so it is not kept in the
// persistent configuration.
Args SetMTUArgs(std::string_view name, int mtu) {
  return {
      "interface",   "ipv4", "set", "subinterface", std::string(name), fmt::format("mtu={}", mtu),
      "store=active"};
}

Args NoDNSArgs(std::string_view name) {
  return {
      "interface",     "ipv4",         "set",           "dnsservers", fmt::format("name={}", name),
      "source=static", "address=none", "register=none", "validate=no"};
}

// Best effort: the adapter keeps its servers when the list is empty.
void SetDNS(const base::Context& ctx, Netsh& netsh, std::string_view name,
            const std::vector<net::Addr>& servers) {
  // The first server is written with "set", which replaces the list there was; the others are
  // added behind it. Positions count from 1, so servers[1] gets index=2 and servers[2] gets
  // index=3.
  for (size_t i = 0; i < servers.size(); ++i) {
    const std::string addr = "address=" + servers[i].String();
    if (i == 0) {
      (void)Run(ctx, netsh,
                {"interface", "ipv4", "set", "dnsservers", fmt::format("name={}", name),
                 "source=static", addr, "register=none", "validate=no"});
    } else {
      (void)Run(ctx, netsh,
                {"interface", "ipv4", "add", "dnsservers", fmt::format("name={}", name), addr,
                 fmt::format("index={}", i + 1), "validate=no"});
    }
  }
}

// Windows adds the interface metric to a route's own metric, so a low value favours this adapter
// among routes of equal prefix length.
void SetMetricOne(const base::Context& ctx, Netsh& netsh, std::string_view name) {
  (void)Run(ctx, netsh, {"interface", "ipv4", "set", "interface", std::string(name), "metric=1"});
}

// No next hop is named, so the route is on-link through the adapter. Used for the split routes and
// for single hosts alike.
Args AddRouteArgs(std::string_view family, std::string_view prefix, std::string_view name) {
  return {"interface", std::string(family), "add",
          "route",     std::string(prefix), fmt::format("interface={}", name),
          "metric=1",  "store=active"};
}

Args DeleteRouteArgs(std::string_view family, std::string_view prefix, std::string_view name) {
  return {"interface",   std::string(family), "delete",
          "route",       std::string(prefix), fmt::format("interface={}", name),
          "store=active"};
}

// A route that exists already counts as added.
base::Result<void> AddRoute(const base::Context& ctx, Netsh& netsh, const Args& args) {
  auto r = Run(ctx, netsh, args);
  // Looks for netsh's wording, as in "The object already exists."; any other failure is passed on
  // unchanged.
  if (!r && r.error().Text().find("exists") != std::string::npos) return {};
  return r;
}

// Both IPv4 halves of the address space into the adapter; stops at the first failure.
base::Result<void> AddIPv4Splits(const base::Context& ctx, Netsh& netsh, std::string_view name) {
  for (const char* prefix : kIPv4Splits) {
    if (auto r = AddRoute(ctx, netsh, AddRouteArgs("ipv4", prefix, name)); !r) return r;
  }
  return {};
}

// Best effort: IPv6 may be off on the adapter.
void AddIPv6Splits(const base::Context& ctx, Netsh& netsh, std::string_view name) {
  for (const char* prefix : kIPv6Splits) {
    (void)AddRoute(ctx, netsh, AddRouteArgs("ipv6", prefix, name));
  }
}

// The adapter first in the interface order, with its DNS servers (best effort).
void PreferAdapter(const base::Context& ctx, Netsh& netsh, std::string_view name,
                   const std::vector<net::Addr>& dns) {
  SetMetricOne(ctx, netsh, name);
  SetDNS(ctx, netsh, name, dns);
}

// Everything into the adapter. When the IPv4 halves fail, `undo` takes back what the caller
// set up and the failure is returned.
base::Result<void> AddSplits(const base::Context& ctx, Netsh& netsh, std::string_view name,
                             const std::function<void()>& undo) {
  // The undo runs first, but its outcome never replaces the IPv4 failure. IPv6 routes are tried
  // only once both IPv4 halves are in, so a failed attempt leaves none of them behind.
  if (auto r = AddIPv4Splits(ctx, netsh, name); !r) {
    undo();
    return r;
  }
  AddIPv6Splits(ctx, netsh, name);
  return {};
}

// The host route of one address through its physical route.
Args HostRouteArgs(std::string_view verb, const HostRoute& host) {
  // Add and delete share this list so that both name the same route by prefix, interface index and
  // next hop. The callers append what differs, such as the metric.
  Args args = {"interface",
               "ipv4",
               std::string(verb),
               "route",
               HostPrefix(host.addr),
               fmt::format("interface={}", host.via.if_index)};
  // Without a gateway the address is reached directly on the link, and the argument is left out.
  if (host.via.gateway) args.push_back("nexthop=" + host.via.gateway->String());
  return args;
}

base::Result<void> AddPhysicalHostRoute(const base::Context& ctx, Netsh& netsh,
                                        const HostRoute& host) {
  Args args = HostRouteArgs("add", host);
  args.insert(args.end(), {"metric=1", "store=active"});
  return AddRoute(ctx, netsh, args);
}

base::Result<void> RemovePhysicalHostRoute(const base::Context& ctx, Netsh& netsh,
                                           const HostRoute& host) {
  // Goes through Run alone, so deleting a route that is not there is reported as a failure.
  Args args = HostRouteArgs("delete", host);
  args.push_back("store=active");
  return Run(ctx, netsh, args);
}

// Stops at the first failure.
base::Result<void> AddDirectRoutes(const base::Context& ctx, Netsh& netsh,
                                   const std::vector<HostRoute>& hosts) {
  // Routes added before the failing one stay in place; ApplyExit and ApplyVia take them back
  // through their Remove functions.
  for (const HostRoute& host : hosts) {
    if (auto r = AddPhysicalHostRoute(ctx, netsh, host); !r) return r;
  }
  return {};
}

HostRoute ServerRoute(const ExitConfig& cfg) { return {.addr = cfg.endpoint, .via = cfg.via}; }

// Internet addresses, one in each half of the IPv4 space, whose routes show whether the split
// default routes are in force.
const std::array kSplitProbes = {net::Addr::V4({1, 1, 1, 1}), net::Addr::V4({149, 112, 112, 112})};

// A failed lookup counts as not going through the interface.
bool RoutesThrough(const net::Addr& addr, uint32_t if_index) {
  const auto route = LookupRoute(addr);
  return route && route->if_index == if_index;
}

// Each host route is the one the system uses for its address, those made from the default
// route still on the default route the PC has, and each IPv4 half goes into the adapter (a
// probe that is itself one of the host routes' addresses is passed over).
bool InForce(std::string_view iface, const std::vector<HostRoute>& hosts) {
  const std::optional<uint32_t> adapter = InterfaceIndex(iface);
  if (!adapter) return false;
  std::optional<Route> default_route;
  for (const HostRoute& host : hosts) {
    if (!RoutesThrough(host.addr, host.via.if_index)) return false;
    if (!host.via.is_default) continue;
    // Looked up at most once, and only if some host route came from the default route. A failed
    // lookup becomes an empty Route with index 0, which equals no route that names an interface,
    // so the check then fails.
    if (!default_route) default_route = LookupDefaultRoute().value_or(Route{});
    if (!(*default_route == host.via)) return false;
  }
  for (const net::Addr& probe : kSplitProbes) {
    const bool direct =
        std::ranges::any_of(hosts, [&](const HostRoute& h) { return h.addr == probe; });
    if (!direct && !RoutesThrough(probe, *adapter)) return false;
  }
  return true;
}

}  // namespace

base::Result<void> RemoveDirectRoutes(const base::Context& ctx, Netsh& netsh,
                                      const std::vector<HostRoute>& hosts) {
  // Starts as success and takes the first failure only; later ones neither overwrite it nor stop
  // the loop.
  base::Result<void> first;
  for (const HostRoute& host : hosts) {
    auto r = RemovePhysicalHostRoute(ctx, netsh, host);
    if (!r && first) first = std::move(r);
  }
  return first;
}

bool ExitInForce(const ExitConfig& cfg) {
  // The server counts as one more host route, so it gets the same checks as the direct addresses.
  std::vector<HostRoute> hosts = {ServerRoute(cfg)};
  hosts.insert(hosts.end(), cfg.direct.begin(), cfg.direct.end());
  return InForce(cfg.iface, hosts);
}

bool ViaInForce(const ViaConfig& cfg) { return InForce(cfg.iface, cfg.direct); }

base::Result<void> Apply(const base::Context& ctx, Netsh& netsh, std::string_view name,
                         const net::Prefix& addr, int mtu) {
  // Address and MTU failures end the call, while a failure to clear the DNS servers is ignored. An
  // MTU of 0 or less sends no command.
  if (auto r = Run(ctx, netsh, SetAddressArgs(name, addr)); !r) return r;
  if (mtu > 0) {
    if (auto r = Run(ctx, netsh, SetMTUArgs(name, mtu)); !r) return r;
  }
  (void)Run(ctx, netsh, NoDNSArgs(name));
  return {};
}

// Up to and including the server's host route a failure just returns. After that RemoveExit takes
// the host routes back, while address, MTU, metric, DNS servers and a first half that was already
// added stay on the adapter.
base::Result<void> ApplyExit(const base::Context& ctx, Netsh& netsh, const ExitConfig& cfg) {
  const std::string& name = cfg.iface;
  if (auto r = Run(ctx, netsh, SetAddressArgs(name, cfg.addr)); !r) return r;
  if (cfg.mtu > 0) {
    if (auto r = Run(ctx, netsh, SetMTUArgs(name, cfg.mtu)); !r) return r;
  }
  PreferAdapter(ctx, netsh, name, cfg.dns);
  // Comes after the adapter steps, so those have run even when this fails. Without a host route
  // the split routes would draw the traffic to the server into the adapter too, so the call ends
  // before any route is added.
  if (cfg.via.if_index == 0) return base::Fail(base::Error(ErrNoRouteToServer));
  if (auto r = AddPhysicalHostRoute(ctx, netsh, ServerRoute(cfg)); !r) return r;
  if (auto r = AddDirectRoutes(ctx, netsh, cfg.direct); !r) {
    (void)RemoveExit(ctx, netsh, cfg);
    return r;
  }
  return AddSplits(ctx, netsh, name, [&] { (void)RemoveExit(ctx, netsh, cfg); });
}

base::Result<void> RemoveExit(const base::Context& ctx, Netsh& netsh, const ExitConfig& cfg) {
  // ApplyExit adds no route at all for index 0, so there is nothing to delete, direct routes
  // included.
  if (cfg.via.if_index == 0) return {};
  base::Result<void> first = RemovePhysicalHostRoute(ctx, netsh, ServerRoute(cfg));
  if (auto r = RemoveDirectRoutes(ctx, netsh, cfg.direct); !r && first) first = std::move(r);
  return first;
}

// Leaves address and MTU alone, as Apply sets those. The undo is the whole of RemoveVia, so it
// also tries to delete routes that were never added; those failures are dropped.
base::Result<void> ApplyVia(const base::Context& ctx, Netsh& netsh, const ViaConfig& cfg) {
  PreferAdapter(ctx, netsh, cfg.iface, cfg.dns);
  if (auto r = AddDirectRoutes(ctx, netsh, cfg.direct); !r) {
    (void)RemoveVia(ctx, netsh, cfg);
    return r;
  }
  return AddSplits(ctx, netsh, cfg.iface, [&] { (void)RemoveVia(ctx, netsh, cfg); });
}

base::Result<void> RemoveVia(const base::Context& ctx, Netsh& netsh, const ViaConfig& cfg) {
  const std::string& name = cfg.iface;
  base::Result<void> first;
  // The halves go before the direct routes; the other way round, the direct addresses would fall
  // into the adapter for a moment.
  for (const char* prefix : kIPv4Splits) {
    auto r = Run(ctx, netsh, DeleteRouteArgs("ipv4", prefix, name));
    if (!r && first) first = std::move(r);
  }
  for (const char* prefix : kIPv6Splits) {
    (void)Run(ctx, netsh, DeleteRouteArgs("ipv6", prefix, name));
  }
  if (auto r = RemoveDirectRoutes(ctx, netsh, cfg.direct); !r && first) first = std::move(r);
  (void)Run(ctx, netsh, NoDNSArgs(name));
  return first;
}

base::Result<void> AddHostRoute(const base::Context& ctx, Netsh& netsh, std::string_view name,
                                const net::Addr& addr) {
  // Uses Run and not AddRoute, so here a route that exists already is an error.
  return Run(ctx, netsh, AddRouteArgs("ipv4", HostPrefix(addr), name));
}

base::Result<void> RemoveHostRoute(const base::Context& ctx, Netsh& netsh, std::string_view name,
                                   const net::Addr& addr) {
  return Run(ctx, netsh, DeleteRouteArgs("ipv4", HostPrefix(addr), name));
}

base::Result<Route> BestRoute(const net::Addr& addr) {
  if (!addr.Is4()) return base::Fail(base::Error(ErrNeedIPv4));
  auto route = LookupRoute(addr);
  if (!route) return route;
  // Route equality ignores is_default, so this compares interface and gateway. When the PC has no
  // default route the flag stays false and the found route is still returned.
  if (auto def = LookupDefaultRoute(); def && *def == *route) route->is_default = true;
  return route;
}

base::Result<Route> BestRouteAvoiding(const net::Addr& addr, std::string_view adapter) {
  auto route = BestRoute(addr);
  const std::optional<uint32_t> avoided = InterfaceIndex(adapter);
  // An adapter without an index cannot carry the route, so the result stands. A failed lookup
  // falls through to the default route, just as a route into the adapter does.
  if (route && (!avoided || route->if_index != *avoided)) return route;
  return DefaultRoute();
}

base::Result<Route> DefaultRoute() {
  auto route = LookupDefaultRoute();
  if (route) route->is_default = true;
  return route;
}

}  // namespace tarn::netcfg
