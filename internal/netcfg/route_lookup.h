// The system's own choice of route toward an IPv4 address, behind one call per platform.
#pragma once

#include "internal/base/error.h"
#include "internal/netcfg/netcfg.h"

namespace tarn::netcfg {

// The interface and IPv4 gateway the system would send a packet to `addr` through. Fails with
// "find the route to <addr>: <cause>" when it has no route.
base::Result<Route> LookupRoute(const net::Addr& addr);

}  // namespace tarn::netcfg
