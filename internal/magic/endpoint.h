// The WireGuard endpoint of a mesh peer: the text node:<id>. WireGuard never sees a peer's IP
// address; the transport picks the path for each packet. Immutable; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/wireguard/transport.h"

namespace tarn::magic {

class Endpoint final : public wireguard::Endpoint {
 public:
  explicit Endpoint(uint32_t node_id) : node_id_(node_id) {}
  uint32_t NodeID() const { return node_id_; }

  void ClearSrc() override {}
  std::string SrcToString() const override { return ""; }
  // "node:42"
  std::string DstToString() const override;
  // The node id, most significant byte first.
  std::vector<uint8_t> DstToBytes() const override;
  net::Addr DstIP() const override { return {}; }
  net::Addr SrcIP() const override { return {}; }

 private:
  uint32_t node_id_;
};

// Reads node:<id> (surrounding white space allowed; a decimal id up to 4294967295).
base::Result<Endpoint> ParseEndpointString(std::string_view text);

}  // namespace tarn::magic
