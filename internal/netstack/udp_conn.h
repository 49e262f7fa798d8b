// A UDP endpoint on an interface's address: bound to a port, and optionally connected to one
// remote address, when it receives only from there and Write sends there. Datagrams wait in a
// bounded queue; when it is full, new ones are dropped, as a socket's buffer drops them.
//
// Thread-safety: any member from any thread; Close wakes every waiting read, which then fails
// with ErrClosed. Dropping the last handle closes the endpoint.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "internal/base/context.h"
#include "internal/base/encoding.h"
#include "internal/base/error.h"
#include "internal/net/ip_addr.h"

namespace tarn::netstack {

struct Datagram {
  // The datagram's length, which may exceed what the buffer took.
  size_t size = 0;
  net::AddrPort from;
};

class UDPConn {
 public:
  class Core;
  explicit UDPConn(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~UDPConn();
  UDPConn(const UDPConn&) = delete;
  UDPConn& operator=(const UDPConn&) = delete;

  // The next datagram, cut to out.size().
  base::Result<Datagram> ReadFrom(const base::Context& ctx, std::span<uint8_t> out);
  // The next datagram's bytes (cut to out.size()); its length.
  base::Result<size_t> Read(const base::Context& ctx, std::span<uint8_t> out);
  base::Result<void> WriteTo(base::ByteView data, const net::AddrPort& to);
  // To the connected remote address.
  base::Result<void> Write(base::ByteView data);
  void Close();

  const net::AddrPort& LocalAddr() const;
  // Unset when not connected.
  const net::AddrPort& RemoteAddr() const;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tarn::netstack
