// Which packets from a link the stack may be handed: only the protocols it serves (TCP, UDP
// and ICMP over IPv4; TCP, UDP and ICMPv6 over IPv6, directly or in fragments), each with an
// IP header and a transport header whose lengths hold within the packet. lwIP ends the
// process on an assertion for some malformed packets, so a peer's packet reaches it only
// after this check. A plain function on caller-owned bytes; safe from any thread.
#pragma once

#include "internal/base/encoding.h"

namespace tarn::netstack {

// Whether the packet (IPv4 or IPv6, from its first byte) may go into the stack. A later
// fragment is judged by its protocol alone; its headers come with the first fragment.
bool Servable(base::ByteView packet);

}  // namespace tarn::netstack
