/*
 * Turns host names into addresses through the system resolver, for UDP endpoints with a port and
 * for plain IPv4 lookups. Both functions block in getaddrinfo, turn its error code into a "lookup
 * <name>: ..." failure, and copy the addresses out before the result list is freed on return.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "internal/client/mesh.h"

namespace tarn::client {

base::Result<net::AddrPort> ResolveUDPName(std::string_view host, std::string_view port) {
  std::string name(host);
  // getaddrinfo takes an IPv6 literal bare, so "[::1]" becomes "::1"; a lone "[]" is too short to
  // strip and goes in as it stands.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  const std::string service(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return base::Fail(base::Errorf("lookup {}: {}", name, ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  // Only the first result is used, in the order the resolver prefers. The address bytes are
  // already in network order and are copied as they are; only the port needs ntohs.
  if (found->ai_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    return net::AddrPort(
        net::Addr::FromBytes({reinterpret_cast<const uint8_t*>(&v4->sin_addr), 4}),
        ntohs(v4->sin_port));
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(found->ai_addr);
  return net::AddrPort(
      net::Addr::FromBytes({reinterpret_cast<const uint8_t*>(&v6->sin6_addr), 16}),
      ntohs(v6->sin6_port));
}

base::Result<std::vector<net::Addr>> ResolveIPv4(std::string_view host) {
  const std::string name(host);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found); rc != 0) {
    return base::Fail(base::Errorf("lookup {}: {}", name, ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  std::vector<net::Addr> out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    const net::Addr addr =
        net::Addr::FromBytes({reinterpret_cast<const uint8_t*>(&v4->sin_addr), 4});
    // Keeps the resolver's order while dropping repeats.
    if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(addr);
  }
  return out;
}

}  // namespace tarn::client
