// The system's own choice of route toward an IPv4 address, and the index of an adapter, behind
// one call per platform.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/base/error.h"
#include "internal/netcfg/netcfg.h"

namespace tarn::netcfg {

// The interface and IPv4 gateway the system would send a packet to `addr` through. Fails with
// "find the route to <addr>: <cause>" when it has no route.
base::Result<Route> LookupRoute(const net::Addr& addr);

// The default IPv4 route of the main table with the lowest metric; fails when there is none.
base::Result<Route> LookupDefaultRoute();

// The interface index of the adapter with this name; none when there is no such adapter.
std::optional<uint32_t> InterfaceIndex(std::string_view name);

}  // namespace tarn::netcfg
