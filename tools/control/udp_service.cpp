#include "tools/control/udp_service.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "internal/magic/sockaddr.h"
#include "tools/control/http_server.h"

namespace tarn::controlserver {
namespace {

namespace asio = boost::asio;
using magic::FromSockaddr;
using magic::ToIn6;
using net::Addr;

// Datagrams read per wake-up before the socket waits again, so one busy service cannot hold
// a server thread for long.
constexpr int kReadsPerWake = 256;
constexpr size_t kMaxDatagram = 65535;

bool IsUnspecified(const Addr& a) {
  const auto b = a.Bytes();
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

}  // namespace

UdpService::UdpService(asio::io_context& io, Handler handler)
    : socket_(io), handler_(std::move(handler)), buf_(kMaxDatagram) {}

bool UdpService::OnAllAddresses() const { return IsUnspecified(bound_.addr()); }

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
    addr = Addr::V6({});
  } else if (auto parsed = net::ParseAddr(hp->first)) {
    addr = parsed->Unmap();
  } else {
    return base::Fail(base::Errorf("listen on {}: not an IP address", listen));
  }
  auto svc = std::unique_ptr<UdpService>(new UdpService(io, std::move(handler)));
  boost::system::error_code ec;
  const asio::ip::address ip = asio::ip::make_address(addr.String(), ec);
  const asio::ip::udp::endpoint ep(ip, hp->second);
  svc->socket_.open(ep.protocol(), ec);
  if (ec) return base::Fail(base::Errorf("listen on {}: {}", listen, ec.message()));
  const int fd = svc->socket_.native_handle();
  const int on = 1, off = 0;
  if (addr.Is4()) {
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  } else {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
  }
  svc->socket_.bind(ep, ec);
  if (ec) return base::Fail(base::Errorf("listen on {}: {}", listen, ec.message()));
  svc->socket_.native_non_blocking(true, ec);
  const auto bound = svc->socket_.local_endpoint(ec);
  svc->bound_ = AddrPort(addr, bound.port());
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

void UdpService::ReadAll() {
  const int fd = socket_.native_handle();
  for (int i = 0; i < kReadsPerWake; ++i) {
    sockaddr_storage from{};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo))];
    iovec iov{buf_.data(), buf_.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // drained (or an error report that concerns no datagram)
    }
    UdpDatagram d{.data = std::span(buf_.data(), size_t(n)), .from = FromSockaddr(from),
                  .local = bound_};
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        d.local = AddrPort(Addr::FromBytes({reinterpret_cast<uint8_t*>(&info.ipi_addr), 4}),
                           bound_.port());
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        d.local = AddrPort(
            Addr::FromBytes({reinterpret_cast<uint8_t*>(&info.ipi6_addr), 16}).Unmap(),
            bound_.port());
      }
    }
    handler_(*this, d);
  }
}

void UdpService::Send(const AddrPort& from, const AddrPort& to, std::span<const uint8_t> data) {
  const int family = bound_.addr().Is4() ? AF_INET : AF_INET6;
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!magic::ToSockaddr(to, family, ss, len)) return;
  iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
  msghdr msg{};
  msg.msg_name = &ss;
  msg.msg_namelen = len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // The source address goes with the datagram, so the kernel does not pick another one of
  // this host's addresses.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
  const Addr src = from.addr().Unmap();
  auto put = [&](int level, int type, const void* info, size_t size) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(size);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = level;
    c->cmsg_type = type;
    c->cmsg_len = CMSG_LEN(size);
    std::memcpy(CMSG_DATA(c), info, size);
  };
  if (src.IsValid() && !IsUnspecified(src)) {
    if (family == AF_INET && src.Is4()) {
      in_pktinfo info{};
      std::memcpy(&info.ipi_spec_dst, src.Bytes().data(), 4);
      put(IPPROTO_IP, IP_PKTINFO, &info, sizeof info);
    } else if (family == AF_INET6) {
      in6_pktinfo info{};
      info.ipi6_addr = ToIn6(src);
      put(IPPROTO_IPV6, IPV6_PKTINFO, &info, sizeof info);
    }
  }
  (void)::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT);
}

}  // namespace tarn::controlserver
