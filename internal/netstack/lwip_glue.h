// Package-internal bridges to lwIP: address conversions, a packet buffer that owns one lwIP
// packet, and the walks over lwIP's own lists of TCP connections. Included only by this
// package's .cpp files.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <utility>

extern "C" {
#include "lwip/ip_addr.h"
#include "lwip/pbuf.h"
}

#include "internal/base/encoding.h"
#include "internal/net/ip_addr.h"

struct tcp_pcb;

namespace tarn::netstack::detail {

// An unset address becomes the IPv4 "any" address.
ip_addr_t ToLwip(const net::Addr& a);
net::Addr FromLwip(const ip_addr_t& a);

// One contiguous lwIP packet holding a copy of some bytes. Allocating and freeing need no core
// lock; handing it to the stack (Release) does.
class PacketBuffer {
 public:
  // Empty when lwIP has no memory.
  explicit PacketBuffer(base::ByteView bytes);
  ~PacketBuffer();
  PacketBuffer(PacketBuffer&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  PacketBuffer& operator=(PacketBuffer&& o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }

  explicit operator bool() const { return p_ != nullptr; }
  std::span<uint8_t> Bytes();
  // Gives up ownership.
  pbuf* Release();

 private:
  pbuf* p_;
};

// The bytes of a packet chain as one copy.
base::Bytes CopyOut(const pbuf* p);

// lwIP's TCP connections on the interface with this index: those it lists as active (from
// SYN-RECEIVED to closing) and those waiting out TIME-WAIT. Core lock; fn must not add or
// remove connections.
void ForEachConnectionLocked(uint8_t netif_index, const std::function<void(tcp_pcb*)>& fn);
// Aborts every connection on the interface without calling back whoever held it.
void AbortConnectionsLocked(uint8_t netif_index);
// Whether a listener is bound to the port on the interface. Core lock.
bool ListeningLocked(uint8_t netif_index, uint16_t port);

}  // namespace tarn::netstack::detail
