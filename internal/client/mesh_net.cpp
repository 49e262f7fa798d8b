/*
 * Writes address:port texts and finds out who is calling by asking whether a stream also
 * implements RemoteAddressed.
 */
#include "internal/client/mesh_net.h"

#include <fmt/format.h>

namespace tarn::client {

std::string JoinHostPort(std::string_view ip, uint16_t port) {
  // Only IPv6 text contains a colon; the brackets keep its colons apart from the port's.
  if (ip.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

base::Result<MeshCaller> MeshListener::AcceptCaller(const base::Context& ctx) {
  auto conn = Accept(ctx);
  if (!conn) return base::Fail(conn.error());
  // Read before the connection is moved into the result.
  std::string remote = RemoteAddrOf(**conn);
  return MeshCaller{.conn = std::move(*conn), .remote = std::move(remote)};
}

std::string RemoteAddrOf(const base::Stream& conn) {
  const auto* addressed = dynamic_cast<const RemoteAddressed*>(&conn);
  return addressed != nullptr ? addressed->RemoteAddr() : std::string();
}

}  // namespace tarn::client
