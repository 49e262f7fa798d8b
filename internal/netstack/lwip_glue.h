// Package-internal bridges to lwIP: address conversions and a packet buffer that owns one
// lwIP packet. Included only by this package's .cpp files.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

extern "C" {
#include "lwip/ip_addr.h"
#include "lwip/pbuf.h"
}

#include "internal/base/encoding.h"
#include "internal/net/ip_addr.h"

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

}  // namespace tarn::netstack::detail
