#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include "internal/magic/core.h"

namespace tarn::magic {

std::vector<Addr> LocalAddrs(bool include_loopback) {
  std::vector<Addr> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) continue;
    if ((i->ifa_flags & IFF_LOOPBACK) != 0 && !include_loopback) continue;
    Addr a;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      a = Addr::FromBytes({reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4});
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      a = Addr::FromBytes({reinterpret_cast<const uint8_t*>(&sin6->sin6_addr), 16});
    } else {
      continue;
    }
    if (UsableLocalAddr(a, include_loopback)) out.push_back(a.Unmap());
  }
  freeifaddrs(list);
  return out;
}

}  // namespace tarn::magic
