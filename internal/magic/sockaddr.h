// Socket addresses of the system for our address values, for the mesh socket and for the
// UDP services of our control server. A socket of family AF_INET6 carries IPv4 addresses as
// IPv4-mapped ones; addresses read back are normalised to plain IPv4. Pure functions.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include "internal/net/ip_addr.h"

namespace tarn::magic {

// The socket address of `to` for a socket of `family`; false when that family cannot carry
// it (IPv6 on an IPv4 socket, or no address).
bool ToSockaddr(const net::AddrPort& to, int family, sockaddr_storage& ss, socklen_t& len);
// The address and port of a socket address, IPv4-mapped made plain IPv4.
net::AddrPort FromSockaddr(const sockaddr_storage& ss);
// The 16 bytes of an address on an IPv6 socket.
in6_addr ToIn6(const net::Addr& a);

}  // namespace tarn::magic
