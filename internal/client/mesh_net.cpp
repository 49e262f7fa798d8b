#include "internal/client/mesh_net.h"

#include <fmt/format.h>

namespace tarn::client {

std::string JoinHostPort(std::string_view ip, uint16_t port) {
  if (ip.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

std::string RemoteAddrOf(const base::Stream& conn) {
  const auto* addressed = dynamic_cast<const RemoteAddressed*>(&conn);
  return addressed != nullptr ? addressed->RemoteAddr() : std::string();
}

}  // namespace tarn::client
