// The host routes that keep a few addresses on the physical path while a public server or via
// takes over the PC's default routes: the control server's, so that the syncs, and with them
// the health checks, go on when the tunnel or the via device stops carrying traffic; and any
// others the caller names. Found through the system's resolver and route lookup, so they must
// be asked for before the default routes change. Safe from any thread; blocks on the lookup
// for kHeldLookupLimit at most.
#pragma once

#include <string_view>
#include <vector>

#include "internal/client/config.h"
#include "internal/net/ip_addr.h"
#include "internal/netcfg/netcfg.h"

namespace tarn::client {

// The host of an http(s) address (an IPv6 literal without its brackets); empty when none.
std::string_view HostOfURL(std::string_view url);

// A route for each IPv4 address of the control server and each of `more` (once each; loopback
// addresses and addresses without a physical route left out, and then `incomplete`, when
// given, is set). Each route made from the PC's default route is marked so (is_default), so
// that it follows the default route. A failed name lookup is logged after `feature` ("use
// network: control server <host>: <cause>") and leaves the server out.
std::vector<netcfg::HostRoute> DirectRoutes(std::string_view server_url,
                                            const std::vector<net::Addr>& more,
                                            const Config& cfg, std::string_view feature,
                                            bool* incomplete = nullptr);

}  // namespace tarn::client
