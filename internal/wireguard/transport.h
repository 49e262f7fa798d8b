// The device's UDP transport ("bind") and its endpoints. The device never opens a socket
// itself: it asks the transport to open, hands it datagrams for an endpoint and runs the
// receive functions that Open returns, one task each. Implementations must allow Send from
// several threads at once and concurrently with the receive functions; Open and Close are
// called by the device one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/net/ip_addr.h"

namespace tarn::wireguard {

// Send was given an endpoint that another transport made.
inline constexpr base::ErrorKind ErrWrongEndpointType{
    "endpoint type does not correspond with bind type"};
// Open on a transport that is open already.
inline constexpr base::ErrorKind ErrBindAlreadyOpen{"bind is already open"};
// Send or receive on a closed transport; a receive function returning it ends its task.
inline constexpr base::ErrorKind ErrNetClosed{"use of closed network connection"};

// Where a peer is reached. The transport that made an endpoint is the only one that reads it;
// the device keeps the object a receive function returned as the peer's new endpoint
// (roaming), so a transport may hand out the same object for the same source again.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // Forgets the local source address this endpoint was pinned to, if any.
  virtual void ClearSrc() = 0;
  virtual std::string SrcToString() const = 0;
  // The text the configuration shows ("1.2.3.4:51820", "node:17").
  virtual std::string DstToString() const = 0;
  // Bytes that identify the destination, fed into the cookie of a handshake under load.
  virtual std::vector<uint8_t> DstToBytes() const = 0;
  // The destination address; unset when the endpoint is not an IP address.
  virtual net::Addr DstIP() const = 0;
  virtual net::Addr SrcIP() const = 0;
};

using EndpointPtr = std::shared_ptr<Endpoint>;

// Reads at least one datagram: fills packets[i] (copying at most its size), sizes[i] and
// endpoints[i] for i < the returned count. Blocks until data arrives or the transport closes
// (then ErrNetClosed).
using ReceiveFunc = std::function<base::Result<size_t>(
    std::span<const std::span<uint8_t>> packets, std::span<size_t> sizes,
    std::span<EndpointPtr> endpoints)>;

struct OpenResult {
  std::vector<ReceiveFunc> receivers;
  uint16_t port = 0;  // the local port actually bound
};

class Transport {
 public:
  virtual ~Transport() = default;
  // The most datagrams one Send or one receive call handles.
  virtual size_t BatchSize() = 0;
  // Closes the sockets; pending receive calls return ErrNetClosed. Closing twice succeeds.
  virtual base::Result<void> Close() = 0;
  // Opens on `port` (0: any). Fails with ErrBindAlreadyOpen when open.
  virtual base::Result<OpenResult> Open(uint16_t port) = 0;
  // The endpoint of a configuration text such as "1.2.3.4:51820".
  virtual base::Result<EndpointPtr> ParseEndpoint(std::string_view text) = 0;
  // Sends every datagram to the endpoint, in order.
  virtual base::Result<void> Send(std::span<const std::span<const uint8_t>> packets,
                                  const EndpointPtr& endpoint) = 0;
  // Sets the firewall mark of outgoing datagrams (0 clears it).
  virtual base::Result<void> SetMark(uint32_t mark) = 0;
};

}  // namespace tarn::wireguard
