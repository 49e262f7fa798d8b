// The local end of a datagram: which of this host's addresses a peer's datagram was sent to
// and the interface it came in on, so that replies leave from that same address. A host with
// several addresses would otherwise answer from whichever one its routes pick, which the
// peer (or a firewall between) may refuse. The socket reports the local end with each
// datagram it receives; a send names it in a control message, beside the segmentation one.
// Plain values and functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "internal/net/ip_addr.h"
#include "internal/net/udp_socket.h"

struct cmsghdr;

namespace tarn::wireguard {

struct LocalSource {
  net::Addr addr;  // unset: the system picks the source address
  uint32_t interface_index = 0;

  bool IsSet() const { return addr.IsValid(); }
  bool operator==(const LocalSource&) const = default;
};

// Room in a control buffer for one source message, either family.
inline constexpr size_t kSourceControlSpace = 40;

// Reads a received control message: true when it reports the local end, which is then in
// `out` (left unset for an address no reply can leave from, such as a multicast group).
bool ReadSourceControl(const cmsghdr& c, LocalSource& out);

// Writes at `c` the control message that sends from `src` on a socket of `family` and
// returns the room it takes; 0 (nothing written) when the socket cannot send from it. The
// interface is named only where the address needs it (an IPv6 link-local address); any other
// source leaves the choice of the way out to the routes.
size_t PutSourceControl(cmsghdr* c, const LocalSource& src, net::SocketFamily family);

// Whether a send that named a source failed because that source cannot be used any more
// (its address or its interface went away), so the send may go again without it.
bool SourceUnusable(int err);

}  // namespace tarn::wireguard
