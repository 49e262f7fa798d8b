/*
 * Sorts a peer's packet by its IPv4 addresses. Classify tests the source against the guests first,
 * so an IPv4 packet from a guest never reaches the sharing rule, and PortAllowed then looks at its
 * ports. For other sources Forwardable decides which outside destinations may be shared.
 */
#include "internal/engine/guest_filter.h"

#include <algorithm>

#include "internal/netstack/byte_order.h"
#include "internal/netstack/ipv4.h"

namespace tarn::engine {

using netstack::Get16;
using netstack::kProtoICMP;
using netstack::kProtoTCP;
using netstack::kTcpAck;
using netstack::kTcpSyn;

// The caller must have made sure of 20 bytes, as Classify does, because p[0] is read before any
// length check.
bool PortAllowed(base::ByteView p, uint32_t port) {
  if (port == 0) return true;
  const size_t header = size_t(p[0] & 0x0f) * 4;
  // Only the first fragment holds the TCP header, so a non-zero fragment offset fails.
  if (header < 20 || p.size() < header + 4 || (Get16(p, 6) & 0x1fff) != 0) return false;
  switch (p[9]) {
    case kProtoICMP:
      return true;
    case kProtoTCP: {
      if (Get16(p, header + 2) == port) return true;
      if (Get16(p, header) != port) return false;
      // From the port: only within a connection, never opening one.
      if (p.size() < header + 14) return false;
      const uint8_t flags = p[header + 13];
      // Refuses SYN without ACK, which opens a connection; SYN with ACK is an answer and passes.
      return (flags & (kTcpSyn | kTcpAck)) != kTcpSyn;
    }
    default:
      return false;
  }
}

bool Forwardable(const net::Addr& destination, const net::Prefix& mesh) {
  const net::Addr a = destination.Unmap();
  if (!a.Is4() || mesh.Contains(a)) return false;
  auto b = a.Bytes();
  const bool loopback = b[0] == 127;
  const bool link_local = b[0] == 169 && b[1] == 254;
  const bool multicast = (b[0] & 0xf0) == 0xe0;
  const bool unspecified = std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
  return !loopback && !link_local && !multicast && !unspecified;
}

Verdict Classify(base::ByteView p, const FilterState& s) {
  if (p.size() < 20) return Verdict::kDrop;
  if (p[0] >> 4 != 4) return Verdict::kPass;
  const auto src = net::Addr::FromBytes(p.subspan(12, 4));
  const auto dst = net::Addr::FromBytes(p.subspan(16, 4));
  // The binary search relies on the guest addresses being sorted.
  if (s.guests != nullptr && std::binary_search(s.guests->begin(), s.guests->end(), src)) {
    return dst == s.local && PortAllowed(p, s.guest_port) ? Verdict::kPass : Verdict::kDrop;
  }
  if (dst == s.local) return Verdict::kPass;
  if (s.sharing && s.network.Contains(src) && Forwardable(dst, s.network)) return Verdict::kShare;
  return Verdict::kDrop;
}

}  // namespace tarn::engine
