/*
 * Resolves host:port text to an IPv4 endpoint through getaddrinfo, taking the first result; the
 * call blocks until the resolver answers.
 */
#include <netdb.h>
#include <sys/socket.h>

#include <string>

#include "internal/magic/core.h"
#include "internal/net/udp_socket.h"

namespace tarn::magic {

base::Result<AddrPort> ResolveIPv4(std::string_view host_port) {
  const size_t colon = host_port.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == host_port.size()) {
    return base::Fail(base::Errorf("magic: STUN server {:?} is not host:port", host_port));
  }
  std::string host(host_port.substr(0, colon));
  const std::string port(host_port.substr(colon + 1));
  // "[h]" becomes "h", while "[]" is too short and stays as it is.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    // getaddrinfo returns its own error codes, which gai_strerror puts into words.
    return base::Fail(base::Errorf("magic: resolve {}: {}", host_port, gai_strerror(rc)));
  }
  // Copied out before the list that owns it is freed.
  const AddrPort out = net::FromSockAddr(found->ai_addr);
  freeaddrinfo(found);
  return out;
}

}  // namespace tarn::magic
