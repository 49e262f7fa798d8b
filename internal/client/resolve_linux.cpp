#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <string>

#include "internal/client/mesh.h"

namespace tarn::client {

base::Result<net::AddrPort> ResolveUDPName(std::string_view host, std::string_view port) {
  std::string name(host);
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

}  // namespace tarn::client
