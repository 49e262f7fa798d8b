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
#include "internal/wireguard/udp_batch.h"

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
  // Sends each datagram, in order, to one address in as few system calls as the system
  // allows (UDP segmentation offload where it has it).
  base::Result<void> WriteBatch(std::span<const std::span<const uint8_t>> datagrams,
                                const AddrPort& to);
  // One datagram into buf. A datagram longer than buf is cut. Fails with ErrNetClosed once
  // the socket is closed, with the system's error for anything else.
  base::Result<Received> Read(std::span<uint8_t> buf);
  // Reads at least one datagram into bufs as wireguard::DatagramReader does (receive
  // coalescing where the system has it); one reader per receiving task.
  base::Result<size_t> ReadBatch(wireguard::DatagramReader& reader,
                                 std::span<const std::span<uint8_t>> bufs,
                                 std::span<wireguard::ReceivedDatagram> out);
  // Sends through the interface with this index whatever the routes say, still receiving on
  // every interface; 0 lifts the pin.
  base::Result<void> BindToInterface(uint32_t index);
  base::Result<void> Close();

 private:
  base::ClosableFd fd_;
  wireguard::UdpOffloads offloads_;
  net::SocketFamily family_;
  uint16_t port_;
};

}  // namespace tarn::magic
