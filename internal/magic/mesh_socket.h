// The mesh socket: one UDP socket for IPv4 and IPv6 together (IPv4 alone on a machine
// without IPv6). Reads block until a datagram comes or the socket closes; Close may be
// called from any thread and wakes a blocked read, and no call ever sees the descriptor
// closed under it. All members are safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "internal/base/closable_fd.h"
#include "internal/base/error.h"
#include "internal/net/ip_addr.h"
#include "internal/net/udp_socket.h"

namespace tarn::magic {

using net::Addr;
using net::AddrPort;

struct Received {
  size_t size = 0;
  AddrPort source;  // IPv4-mapped addresses already made plain IPv4
};

class MeshSocket {
 public:
  // Binds all local addresses at port (0: the system chooses), asking for 2 MiB buffers.
  static base::Result<std::shared_ptr<MeshSocket>> Open(uint16_t port);
  explicit MeshSocket(net::UdpSocket socket);

  uint16_t Port() const { return port_; }
  // Sends the parts as one datagram; waits while the send buffer is full.
  base::Result<void> WriteTo(std::span<const std::span<const uint8_t>> parts, const AddrPort& to);
  base::Result<void> WriteTo(std::span<const uint8_t> datagram, const AddrPort& to);
  // One datagram into buf. A datagram longer than buf is cut. Fails with ErrNetClosed once
  // the socket is closed, with the system's error for anything else.
  base::Result<Received> Read(std::span<uint8_t> buf);
  // Sends through the interface with this index whatever the routes say, still receiving on
  // every interface; 0 lifts the pin.
  base::Result<void> BindToInterface(uint32_t index);
  base::Result<void> Close();

 private:
  base::ClosableFd fd_;
  net::SocketFamily family_;
  uint16_t port_;
};

}  // namespace tarn::magic
