// What a datagram on the mesh socket is. The tests run in a fixed order and the first that
// matches decides: empty, from the relay, STUN, punch probe, else WireGuard. Pure; safe from
// any thread.
#pragma once

#include <optional>
#include <span>

#include "internal/net/ip_addr.h"

namespace tarn::magic {

enum class DatagramKind {
  kIgnored,    // empty, or a relay frame that is no acknowledgement or usable data
  kRelayAck,   // the relay's acknowledgement of a hello
  kRelayData,  // a packet relayed from another node: header valid and at least 1 byte after it
  kSTUN,       // a STUN message (handled only when it comes from a STUN server)
  kProbe,      // a punch probe (checked further by its handler)
  kWireGuard,  // for WireGuard, once the source is attributed to a node
};

// `source` is normalised (IPv4-mapped made plain). Nothing from the relay's address is ever
// anything but a relay frame.
DatagramKind Classify(std::span<const uint8_t> datagram, const net::AddrPort& source,
                      const std::optional<net::AddrPort>& relay);

}  // namespace tarn::magic
