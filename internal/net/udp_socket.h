// UDP sockets and the system's socket addresses: the one place where the mesh socket, the
// plain WireGuard transport and the UDP services of our servers open their sockets, turn our
// address values into the system's and back, and pin what they send to one network
// interface. Plain functions and values; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/unique_fd.h"
#include "internal/net/ip_addr.h"

namespace tarn::net {

// The family of a socket. An IPv6 socket also carries IPv4, as IPv4-mapped addresses.
enum class SocketFamily { kIPv4, kIPv6 };

// A socket address of the system, held as opaque bytes so that portable code needs no
// platform header; platform code hands Data() and Size() to the socket calls.
class SockAddr {
 public:
  static constexpr uint32_t kCapacity = 128;

  void* Data() { return bytes_; }
  const void* Data() const { return bytes_; }
  uint32_t Size() const { return size_; }
  // The length that a call filling Data() reported.
  void SetSize(uint32_t size) { size_ = size; }

 private:
  alignas(8) unsigned char bytes_[kCapacity] = {};
  uint32_t size_ = kCapacity;
};

// The socket address of `to` for a socket of `family`; none when that family cannot carry it
// (an IPv6 address on an IPv4 socket, or no address at all).
std::optional<SockAddr> ToSockAddr(const AddrPort& to, SocketFamily family);
// The address and port of a socket address, IPv4-mapped addresses made plain IPv4; unset for
// a family other than IPv4 and IPv6.
AddrPort FromSockAddr(const SockAddr& sa);
// The same for a socket address that a system call handed out (getifaddrs, getaddrinfo).
AddrPort FromSockAddr(const void* system_sockaddr);

struct UdpOptions {
  // The local address; unset: every local address, IPv4 and IPv6 together (IPv4 alone on a
  // machine without IPv6). An IPv6 address (:: included) also takes IPv4.
  Addr address;
  // 0: the system chooses.
  uint16_t port = 0;
  // The receive and send buffer sizes to ask for; 0 keeps the system's. A refusal is ignored.
  int buffer_bytes = 0;
  // Report with each datagram the local address it was sent to (IP_PKTINFO and its IPv6 form).
  bool packet_info = false;
};

struct UdpSocket {
  base::UniqueFd fd;
  SocketFamily family = SocketFamily::kIPv6;
  // The bound port (the system's choice for port 0).
  uint16_t port = 0;
};

// Opens and binds a UDP socket, close-on-exec. A failure reads "<what>: <the system's text>".
base::Result<UdpSocket> OpenUdp(const UdpOptions& options, std::string_view what);

// Pins what the socket sends to the interface with this index, whatever the routes say; what
// it receives is not affected. 0 removes the pin. Both the IPv4 and (on an IPv6 socket) the
// IPv6 pin are always attempted; the result is the system's error of the first that failed.
base::Result<void> PinToInterface(int fd, SocketFamily family, uint32_t index);

}  // namespace tarn::net
