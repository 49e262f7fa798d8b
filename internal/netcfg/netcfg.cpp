#include "internal/netcfg/netcfg.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/netcfg/route_lookup.h"
#include "internal/base/strings.h"

namespace tarn::netcfg {
namespace {

using Args = std::vector<std::string>;

constexpr std::array kIPv4Splits = {"0.0.0.0/1", "128.0.0.0/1"};
constexpr std::array kIPv6Splits = {"::/1", "8000::/1"};

// Runs one netsh command; a failure names the whole command, why it failed and what netsh said.
base::Result<void> run(const base::Context& ctx, Netsh& netsh, const Args& args) {
  NetshResult r = netsh.Run(ctx, args);
  if (r.ok()) return {};
  const std::string command = fmt::format("{}", fmt::join(args, " "));
  return base::Fail(base::Errorf("{} {}: {}: {}", "netsh", command, *r.error, base::TrimSpace(r.output)));
}

// The dotted mask of a prefix length from 0 to 32.
std::string maskString(int bits) {
  const uint32_t mask = bits <= 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return fmt::format("{}.{}.{}.{}", mask >> 24, (mask >> 16) & 0xff, (mask >> 8) & 0xff,
                     mask & 0xff);
}

std::string hostPrefix(const IPAddress& addr) { return addr.to_string() + "/32"; }

Args setAddressArgs(std::string_view name, const IPv4Prefix& addr) {
  return {"interface",
          "ipv4",
          "set",
          "address",
          fmt::format("name={}", name),
          "source=static",
          "addr=" + addr.address().to_string(),
          "mask=" + maskString(addr.prefix_length()),
          "gateway=none"};
}

Args setMTUArgs(std::string_view name, int mtu) {
  return {
      "interface",   "ipv4", "set", "subinterface", std::string(name), fmt::format("mtu={}", mtu),
      "store=active"};
}

Args noDNSArgs(std::string_view name) {
  return {
      "interface",     "ipv4",         "set",           "dnsservers", fmt::format("name={}", name),
      "source=static", "address=none", "register=none", "validate=no"};
}

// Best effort: the adapter keeps its servers when the list is empty.
void setDNS(const base::Context& ctx, Netsh& netsh, std::string_view name,
            const std::vector<IPAddress>& servers) {
  for (size_t i = 0; i < servers.size(); ++i) {
    const std::string addr = "address=" + servers[i].to_string();
    if (i == 0) {
      (void)run(ctx, netsh,
                {"interface", "ipv4", "set", "dnsservers", fmt::format("name={}", name),
                 "source=static", addr, "register=none", "validate=no"});
    } else {
      (void)run(ctx, netsh,
                {"interface", "ipv4", "add", "dnsservers", fmt::format("name={}", name), addr,
                 fmt::format("index={}", i + 1), "validate=no"});
    }
  }
}

void setMetricOne(const base::Context& ctx, Netsh& netsh, std::string_view name) {
  (void)run(ctx, netsh, {"interface", "ipv4", "set", "interface", std::string(name), "metric=1"});
}

Args addRouteArgs(std::string_view family, std::string_view prefix, std::string_view name) {
  return {"interface", std::string(family), "add",
          "route",     std::string(prefix), fmt::format("interface={}", name),
          "metric=1",  "store=active"};
}

Args deleteRouteArgs(std::string_view family, std::string_view prefix, std::string_view name) {
  return {"interface",   std::string(family), "delete",
          "route",       std::string(prefix), fmt::format("interface={}", name),
          "store=active"};
}

// Both IPv4 halves of the address space into the adapter; stops at the first failure.
base::Result<void> addIPv4Splits(const base::Context& ctx, Netsh& netsh, std::string_view name) {
  for (const char* prefix : kIPv4Splits) {
    if (auto r = run(ctx, netsh, addRouteArgs("ipv4", prefix, name)); !r) return r;
  }
  return {};
}

// Best effort: IPv6 may be off on the adapter.
void addIPv6Splits(const base::Context& ctx, Netsh& netsh, std::string_view name) {
  for (const char* prefix : kIPv6Splits) (void)run(ctx, netsh, addRouteArgs("ipv6", prefix, name));
}

// The host route to the public server through its physical route.
Args hostRouteArgs(std::string_view verb, const ExitConfig& cfg) {
  Args args = {"interface",
               "ipv4",
               std::string(verb),
               "route",
               hostPrefix(cfg.Endpoint),
               fmt::format("interface={}", cfg.Via.IfIndex)};
  if (cfg.Via.Gateway) args.push_back("nexthop=" + cfg.Via.Gateway->to_string());
  return args;
}

base::Result<void> addHostRoute(const base::Context& ctx, Netsh& netsh, const ExitConfig& cfg) {
  if (cfg.Via.IfIndex == 0) return base::Fail(base::Error(ErrNoRouteToServer));
  Args args = hostRouteArgs("add", cfg);
  args.insert(args.end(), {"metric=1", "store=active"});
  auto r = run(ctx, netsh, args);
  if (!r && r.error().Text().find("exists") != std::string::npos) return {};  // already there
  return r;
}

}  // namespace

base::Result<void> Apply(const base::Context& ctx, Netsh& netsh, std::string_view name,
                         const IPv4Prefix& addr, int mtu) {
  if (auto r = run(ctx, netsh, setAddressArgs(name, addr)); !r) return r;
  if (mtu > 0) {
    if (auto r = run(ctx, netsh, setMTUArgs(name, mtu)); !r) return r;
  }
  (void)run(ctx, netsh, noDNSArgs(name));
  return {};
}

base::Result<void> ApplyExit(const base::Context& ctx, Netsh& netsh, const ExitConfig& cfg) {
  const std::string& name = cfg.Interface;
  if (auto r = run(ctx, netsh, setAddressArgs(name, cfg.Addr)); !r) return r;
  if (cfg.MTU > 0) {
    if (auto r = run(ctx, netsh, setMTUArgs(name, cfg.MTU)); !r) return r;
  }
  setMetricOne(ctx, netsh, name);
  setDNS(ctx, netsh, name, cfg.DNS);
  if (auto r = addHostRoute(ctx, netsh, cfg); !r) return r;
  if (auto r = addIPv4Splits(ctx, netsh, name); !r) {
    (void)RemoveExit(ctx, netsh, cfg);
    return r;
  }
  addIPv6Splits(ctx, netsh, name);
  return {};
}

base::Result<void> RemoveExit(const base::Context& ctx, Netsh& netsh, const ExitConfig& cfg) {
  if (cfg.Via.IfIndex == 0) return {};
  Args args = hostRouteArgs("delete", cfg);
  args.push_back("store=active");
  return run(ctx, netsh, args);
}

base::Result<void> ApplyVia(const base::Context& ctx, Netsh& netsh, const ViaConfig& cfg) {
  const std::string& name = cfg.Interface;
  setMetricOne(ctx, netsh, name);
  setDNS(ctx, netsh, name, cfg.DNS);
  if (auto r = addIPv4Splits(ctx, netsh, name); !r) {
    (void)RemoveVia(ctx, netsh, cfg);
    return r;
  }
  addIPv6Splits(ctx, netsh, name);
  return {};
}

base::Result<void> RemoveVia(const base::Context& ctx, Netsh& netsh, const ViaConfig& cfg) {
  const std::string& name = cfg.Interface;
  base::Result<void> first;
  for (const char* prefix : kIPv4Splits) {
    auto r = run(ctx, netsh, deleteRouteArgs("ipv4", prefix, name));
    if (!r && first) first = std::move(r);
  }
  for (const char* prefix : kIPv6Splits) {
    (void)run(ctx, netsh, deleteRouteArgs("ipv6", prefix, name));
  }
  (void)run(ctx, netsh, noDNSArgs(name));
  return first;
}

base::Result<void> AddHostRoute(const base::Context& ctx, Netsh& netsh, std::string_view name,
                                const IPAddress& addr) {
  return run(ctx, netsh, addRouteArgs("ipv4", hostPrefix(addr), name));
}

base::Result<void> RemoveHostRoute(const base::Context& ctx, Netsh& netsh, std::string_view name,
                                   const IPAddress& addr) {
  return run(ctx, netsh, deleteRouteArgs("ipv4", hostPrefix(addr), name));
}

base::Result<Route> BestRoute(const IPAddress& addr) {
  if (!addr.is_v4()) return base::Fail(base::Error(ErrNeedIPv4));
  return LookupRoute(addr.to_v4());
}

}  // namespace tarn::netcfg
