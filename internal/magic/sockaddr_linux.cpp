/*
 * Converts between address values and the system's socket addresses. Both directions unmap, so an
 * IPv4 peer looks the same whichever socket family carried it; ports change byte order on the way.
 */
#include "internal/magic/sockaddr.h"

#include <cstring>

namespace tarn::magic {

using net::Addr;
using net::AddrPort;

in6_addr ToIn6(const Addr& a) {
  in6_addr out{};
  auto* b = reinterpret_cast<uint8_t*>(&out);
  if (a.Is4()) {
    // Bytes 0-9 are already zero, so this completes the IPv4-mapped prefix, with the IPv4 address
    // in the last four bytes.
    b[10] = b[11] = 0xff;
    std::memcpy(b + 12, a.Bytes().data(), 4);
  } else if (a.Is6()) {
    std::memcpy(b, a.Bytes().data(), 16);
  }
  return out;
}

bool ToSockaddr(const AddrPort& to, int family, sockaddr_storage& ss, socklen_t& len) {
  std::memset(&ss, 0, sizeof ss);
  // Unmapped first, so that an IPv4-mapped address also fits an AF_INET socket.
  const Addr a = to.addr().Unmap();
  if (family == AF_INET) {
    if (!a.Is4()) return false;
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(to.port());
    std::memcpy(&sin->sin_addr, a.Bytes().data(), 4);
    len = sizeof *sin;
    return true;
  }
  // ToIn6 would turn an invalid address into all zeros.
  if (!a.IsValid()) return false;
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(to.port());
  sin6->sin6_addr = ToIn6(a);
  len = sizeof *sin6;
  return true;
}

AddrPort FromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    return {Addr::FromBytes({reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4}),
            ntohs(sin->sin_port)};
  }
  const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  return {Addr::FromBytes({reinterpret_cast<const uint8_t*>(&sin6->sin6_addr), 16}).Unmap(),
          ntohs(sin6->sin6_port)};
}

}  // namespace tarn::magic
