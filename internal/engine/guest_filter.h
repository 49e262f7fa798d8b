// The rules the shared adapter applies to each packet a peer sends: a remote-desktop guest may
// reach this PC only on one TCP port and with ICMP; other peers reach this PC freely, and
// outside destinations through network sharing when it is on. Pure functions; safe from any
// thread.
#pragma once

#include <cstdint>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/net/ip_addr.h"

namespace tarn::engine {

enum class Verdict {
  kPass,   // to the real adapter
  kShare,  // into the user-space stack, for network sharing
  kDrop,
};

// Guest addresses, sorted.
using GuestSet = std::vector<net::Addr>;

struct FilterState {
  net::Addr local;
  net::Prefix network;
  const GuestSet* guests = nullptr;
  uint32_t guest_port = 0;
  bool sharing = false;
};

// What becomes of one packet from a peer.
Verdict Classify(base::ByteView packet, const FilterState& state);

// Whether a guest's IPv4 packet to this PC may pass with `port` (0: anything): ICMP, a TCP
// segment to the port, or one from the port that does not open a connection (an answer on a
// connection this PC opened). Later fragments, other protocols and malformed headers fail.
bool PortAllowed(base::ByteView packet, uint32_t port);

// Whether sharing may carry a packet to the IPv4 `destination`: not loopback, link-local,
// multicast, unspecified or inside the mesh prefix.
bool Forwardable(const net::Addr& destination, const net::Prefix& mesh);

}  // namespace tarn::engine
