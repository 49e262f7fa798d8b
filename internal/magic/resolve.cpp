/*
 * Turns host:port text into one IPv4 endpoint by splitting at the last colon, rejecting an empty
 * half and taking the first address that the lookup returns.
 */
#include <string>

#include "internal/magic/core.h"
#include "internal/net/name_lookup.h"

namespace tarn::magic {

base::Result<AddrPort> ResolveIPv4(const base::Context& ctx, std::string_view host_port) {
  const size_t colon = host_port.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == host_port.size()) {
    return base::Fail(base::Errorf("magic: STUN server {:?} is not host:port", host_port));
  }
  // The port is passed on as text, so its validity is left to the lookup.
  auto found = net::LookUp(ctx, {.host = std::string(host_port.substr(0, colon)),
                                 .service = std::string(host_port.substr(colon + 1)),
                                 .family = net::Family::kIPv4});
  if (!found) return base::Fail(base::Errorf("magic: resolve {}: {}", host_port, found.error()));
  return found->front();
}

}  // namespace tarn::magic
