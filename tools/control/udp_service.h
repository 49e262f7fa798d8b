// A UDP service of tarnex-control (the relay, the STUN responder): one socket on its listen
// address, read on the server's io_context, each datagram handed to the handler with the
// address it came from and the local address it was sent to. Answers go out from exactly
// that local address, also when the socket listens on all addresses of a host with several,
// so that a node that compares the source of an answer with the address it sent to accepts
// it. Handlers run on the io_context's threads, one datagram at a time; Send is safe from
// any thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/net/ip_addr.h"

namespace tarn::controlserver {

using net::AddrPort;

struct UdpDatagram {
  std::span<uint8_t> data;  // the handler may change it in place, for example to forward it
  AddrPort from;            // IPv4-mapped addresses made plain IPv4
  AddrPort local;           // the address it was sent to
};

class UdpService {
 public:
  using Handler = std::function<void(UdpService&, UdpDatagram&)>;

  // Binds an IP address and port ("198.18.0.1:3478", "0.0.0.0:3478", "[::]:3478"; port 0
  // picks a free one) and starts reading.
  static base::Result<std::unique_ptr<UdpService>> Listen(boost::asio::io_context& io,
                                                          std::string_view listen,
                                                          Handler handler);
  ~UdpService();

  // The bound address and port.
  const AddrPort& Address() const { return bound_; }
  // Whether it listens on every address of the host (0.0.0.0 or ::).
  bool OnAllAddresses() const;
  // Sends from the local address `from` (one that a datagram arrived at) to `to`; a full
  // send buffer drops the datagram, as the network may.
  void Send(const AddrPort& from, const AddrPort& to, std::span<const uint8_t> data);

 private:
  UdpService(boost::asio::io_context& io, Handler handler);
  void Wait();
  void ReadAll();

  boost::asio::ip::udp::socket socket_;
  Handler handler_;
  AddrPort bound_;
  std::vector<uint8_t> buf_;
};

}  // namespace tarn::controlserver
