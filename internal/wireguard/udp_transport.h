// The plain UDP transport: one dual-stack socket (IPv4 when the machine has no IPv6), with
// endpoints written as address:port. It serves devices whose peers have fixed addresses,
// such as the public-server tunnel, and tests. Thread-safe as Transport requires.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "internal/wireguard/offload_setting.h"
#include "internal/wireguard/transport.h"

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

// The endpoint of a datagram source or of a configured address.
class UdpEndpoint : public Endpoint {
 public:
  explicit UdpEndpoint(net::AddrPort dst) : dst_(dst) {}
  const net::AddrPort& Dst() const { return dst_; }

  void ClearSrc() override {}
  std::string SrcToString() const override { return ""; }
  std::string DstToString() const override { return dst_.String(); }
  std::vector<uint8_t> DstToBytes() const override;
  net::Addr DstIP() const override { return dst_.Addr(); }
  net::Addr SrcIP() const override { return net::Addr(); }

 private:
  net::AddrPort dst_;
};

}  // namespace tarn::wireguard
