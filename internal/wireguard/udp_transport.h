// The plain UDP transport: one dual-stack socket (IPv4 when the machine has no IPv6), with
// endpoints written as address:port. It serves devices whose peers have fixed addresses,
// such as the public-server tunnel, and tests. Thread-safe as Transport requires.
//
// Endpoints are sticky: an endpoint made from a received datagram remembers the local
// address the datagram arrived at, and what is sent to it leaves from that address. When a
// send from it fails because the address is gone, the endpoint forgets it and the send goes
// again from the address the routes pick.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "internal/wireguard/offload_setting.h"
#include "internal/wireguard/transport.h"
#include "internal/wireguard/udp_source.h"

namespace tarn::wireguard {

class UdpTransport : public Transport {
 public:
  // With offloads, UDP segmentation offload on sending and receive coalescing where the
  // system has them.
  explicit UdpTransport(bool offloads = OffloadsEnabled());
  ~UdpTransport() override;

  size_t BatchSize() override;
  base::Result<void> Close() override;
  base::Result<OpenResult> Open(uint16_t port) override;
  base::Result<EndpointPtr> ParseEndpoint(std::string_view text) override;
  base::Result<void> Send(std::span<const std::span<const uint8_t>> packets,
                          const EndpointPtr& endpoint) override;
  base::Result<void> SetMark(uint32_t mark) override;

  // Sends through one network interface (0 lifts the pin). With blackhole, datagrams are
  // never routed out through another interface; without it, the interface is preferred.
  base::Result<void> BindSocketToInterface(uint32_t index, bool blackhole);

  struct Socket;

 private:
  std::shared_ptr<Socket> Current();

  const bool offloads_;
  std::mutex mu_;
  std::shared_ptr<Socket> socket_;
};

// The endpoint of a datagram source (with the local address it arrived at) or of a
// configured address (without one). Safe from any thread.
class UdpEndpoint : public Endpoint {
 public:
  explicit UdpEndpoint(net::AddrPort dst, LocalSource src = {}) : dst_(dst), src_(src) {}
  const net::AddrPort& Dst() const { return dst_; }
  // The local address to send from; unset once cleared.
  LocalSource Src() const {
    return cleared_.load(std::memory_order_relaxed) ? LocalSource{} : src_;
  }

  void ClearSrc() override { cleared_.store(true, std::memory_order_relaxed); }
  std::string SrcToString() const override;
  std::string DstToString() const override { return dst_.String(); }
  std::vector<uint8_t> DstToBytes() const override;
  net::Addr DstIP() const override { return dst_.Addr(); }
  net::Addr SrcIP() const override { return Src().addr; }

 private:
  const net::AddrPort dst_;
  const LocalSource src_;
  std::atomic<bool> cleared_{false};
};

}  // namespace tarn::wireguard
