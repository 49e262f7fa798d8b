/*
 * Works out which addresses must stay on the physical path and looks up the present route of each.
 * The control server's host is cut from its URL and resolved, the caller's addresses are added,
 * and the first of any duplicates is kept.
 */
#include "internal/client/routes/direct_routes.h"

#include <algorithm>

#include "internal/client/mesh.h"  // ResolveIPv4, kHeldLookupLimit

namespace tarn::client {

std::string_view HostOfURL(std::string_view url) {
  if (const size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
  }
  url = url.substr(0, url.find_first_of("/?#"));
  if (const size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (url.starts_with('[')) {
    const size_t close = url.find(']');
    return close == std::string_view::npos ? std::string_view{} : url.substr(1, close - 1);
  }
  return url.substr(0, url.find(':'));
}

std::vector<netcfg::HostRoute> DirectRoutes(std::string_view server_url,
                                            const std::vector<net::Addr>& more,
                                            const Config& cfg, std::string_view feature,
                                            bool* incomplete) {
  std::vector<net::Addr> addrs;
  if (const std::string_view host = HostOfURL(server_url); !host.empty()) {
    // Asked for with the feature's lock held, which the status view takes too.
    auto found = ResolveIPv4(base::Context::Background(), host, kHeldLookupLimit);
    if (found) addrs = std::move(*found);
    else cfg.Logf("{}: control server {}: {}", feature, host, found.error());
  }
  addrs.insert(addrs.end(), more.begin(), more.end());
  std::vector<netcfg::HostRoute> out;
  for (const net::Addr& addr : addrs) {
    const bool seen =
        std::ranges::any_of(out, [&](const netcfg::HostRoute& h) { return h.addr == addr; });
    if (seen || !addr.Is4() || addr.Bytes()[0] == 127) continue;  // loopback stays here
    auto route = netcfg::BestRoute(addr);
    // Only a missing route sets the flag; a failed name lookup does not. It is never reset here,
    // so the caller must start it at false.
    if (route && route->if_index != 0) {
      out.push_back({.addr = addr, .via = *route});
    } else if (incomplete != nullptr) {
      *incomplete = true;
    }
  }
  return out;
}

}  // namespace tarn::client
