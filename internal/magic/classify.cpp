/*
 * Sorts one datagram by its source and leading bytes without keeping state, so WireGuard is simply
 * what no earlier test claimed.
 */
#include "internal/magic/classify.h"

#include "internal/magic/probe.h"
#include "internal/magic/stun.h"
#include "internal/relay/frames.h"

namespace tarn::magic {

DatagramKind Classify(std::span<const uint8_t> d, const net::AddrPort& source,
                      const std::optional<net::AddrPort>& relay) {
  if (d.empty()) return DatagramKind::kIgnored;
  if (relay && source == *relay) {
    switch (d[0]) {
      case relay::kTypeHelloAck:
        return relay::DecodeHelloAck(d) ? DatagramKind::kRelayAck : DatagramKind::kIgnored;
      case relay::kTypeDataFromRelay:
        // A bare header is ignored: with the 5-byte header, 6 bytes pass.
        return relay::ReadDataHeader(d) && d.size() > relay::kDataHeaderSize
                   ? DatagramKind::kRelayData
                   : DatagramKind::kIgnored;
      default:
        return DatagramKind::kIgnored;
    }
  }
  if (IsSTUN(d)) return DatagramKind::kSTUN;
  // Only the first byte counts, so a truncated probe never reaches WireGuard.
  if (d[0] == kProbeMagic) return DatagramKind::kProbe;
  return DatagramKind::kWireGuard;
}

}  // namespace tarn::magic
