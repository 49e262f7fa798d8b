/*
 * Opens the listen socket and drives its reading: Wait arms one wait for readability, ReadAll
 * takes what has arrived, and then Wait arms the next. With one wait pending at a time, the shared
 * buffer and the handler serve one datagram at a time even when several threads run the
 * io_context.
 */
#include "tools/control/udp_service.h"

#include "internal/net/udp_socket.h"
#include "tools/control/http.h"

namespace tarn::controlserver {
namespace {

namespace asio = boost::asio;
using net::Addr;

// No UDP payload is longer, so no datagram is cut short.
constexpr size_t kMaxDatagram = 65535;

}  // namespace

UdpService::UdpService(asio::io_context& io, Handler handler)
    : socket_(io), handler_(std::move(handler)), buf_(kMaxDatagram) {}

bool UdpService::OnAllAddresses() const { return bound_.Addr().IsUnspecified(); }

// Closing cancels the pending wait, whose callback then returns without touching this object. No
// ReadAll may be running at that time.
UdpService::~UdpService() {
  boost::system::error_code ec;
  socket_.close(ec);
}

base::Result<std::unique_ptr<UdpService>> UdpService::Listen(asio::io_context& io,
                                                             std::string_view listen,
                                                             Handler handler) {
  auto hp = SplitHostPort(listen);
  if (!hp) return base::Fail(hp.error());
  Addr addr;
  if (hp->first.empty()) {
    // An empty host, as in ":3478", listens on the unspecified IPv6 address.
    addr = Addr::V6({});
  } else if (auto parsed = net::ParseAddr(hp->first)) {
    addr = parsed->Unmap();
  } else {
    return base::Fail(base::Errorf("listen on {}: not an IP address", listen));
  }
  // packet_info asks for the destination address of each datagram, which ReadAll reports as local.
  auto opened = net::OpenUdp({.address = addr, .port = hp->second, .packet_info = true},
                             fmt::format("listen on {}", listen));
  if (!opened) return base::Fail(opened.error());
  auto svc = std::unique_ptr<UdpService>(new UdpService(io, std::move(handler)));
  const auto protocol = addr.Is4() ? asio::ip::udp::v4() : asio::ip::udp::v6();
  boost::system::error_code ec;
  svc->socket_.assign(protocol, opened->fd.Release(), ec);
  if (ec) return base::Fail(base::Errorf("listen on {}: {}", listen, ec.message()));
  svc->socket_.native_non_blocking(true, ec);
  // Takes the port actually opened, which differs from the requested one when that was 0. It must
  // be set before Wait, as a datagram may then be read on another thread at once.
  svc->bound_ = AddrPort(addr, opened->port);
  svc->Wait();
  return svc;
}

void UdpService::Wait() {
  socket_.async_wait(asio::ip::udp::socket::wait_read, [this](boost::system::error_code ec) {
    if (ec) return;  // closed
    ReadAll();
    Wait();
  });
}

}  // namespace tarn::controlserver
