/*
 * Walks the system's interface list and keeps the addresses of running interfaces that pass
 * UsableLocalAddr; a failed listing gives an empty result.
 */
#include <ifaddrs.h>
#include <net/if.h>

#include "internal/magic/core.h"
#include "internal/net/udp_socket.h"

namespace tarn::magic {

std::vector<Addr> LocalAddrs(bool include_loopback) {
  std::vector<Addr> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr, which must be skipped before it is
    // read.
    if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) continue;
    if ((i->ifa_flags & IFF_LOOPBACK) != 0 && !include_loopback) continue;
    const Addr a = net::FromSockAddr(i->ifa_addr).Addr();  // unset for other families
    if (UsableLocalAddr(a, include_loopback)) out.push_back(a);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace tarn::magic
