// Connections from this PC to outside destinations through the system's own sockets, for the
// flows that network sharing carries: a TCP connection, or a UDP socket connected to one
// address. Reads and writes give up when their context ends.
//
// Thread-safety: one reader and one writer may run at once; the descriptor is closed only when
// the object dies, after both are done.
#pragma once

#include <memory>
#include <span>

#include "internal/base/context.h"
#include "internal/base/encoding.h"
#include "internal/base/error.h"
#include "internal/net/ip_addr.h"

namespace tarn::engine {

class OutsideConn {
 public:
  // Connects by TCP; gives up when the context ends.
  static base::Result<std::unique_ptr<OutsideConn>> DialTCP(const base::Context& ctx,
                                                            const net::AddrPort& to);
  static base::Result<std::unique_ptr<OutsideConn>> DialUDP(const net::AddrPort& to);
  ~OutsideConn();
  OutsideConn(const OutsideConn&) = delete;
  OutsideConn& operator=(const OutsideConn&) = delete;

  // At most out.size() bytes (one datagram for UDP); 0 when a TCP peer ended its stream.
  base::Result<size_t> Read(const base::Context& ctx, std::span<uint8_t> out);
  // All of data (one datagram for UDP).
  base::Result<void> Write(const base::Context& ctx, base::ByteView data);
  // Ends the sending side of a TCP connection.
  void CloseWrite();

 private:
  explicit OutsideConn(int fd) : fd_(fd) {}
  const int fd_;
};

}  // namespace tarn::engine
