#include "internal/client/mesh_net.h"

#include <fmt/format.h>

namespace tarn::client {

std::string JoinHostPort(std::string_view ip, uint16_t port) {
  if (ip.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

}  // namespace tarn::client
