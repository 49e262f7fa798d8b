/*
 * Turns address values into Linux socket addresses and back, and opens, binds and pins UDP sockets
 * with them. Fill is the one place where an address becomes a sockaddr: ToSockAddr reaches it
 * after unmapping, OpenUdp for the address it binds. FromSockAddr is the way back, and OpenUdp
 * also uses it to learn the port it was given. The family that OpenUdp settles on decides the form
 * of later addresses, so callers hand UdpSocket::family on to ToSockAddr and PinToInterface.
 * Nothing is kept between calls.
 */
#include "internal/net/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "internal/base/system_error.h"

namespace tarn::net {
namespace {

// Data() is cast to the sockaddr types below and filled by the kernel, so the opaque bytes must be
// as large and as strictly aligned as the system's general address type.
static_assert(SockAddr::kCapacity >= sizeof(sockaddr_storage));
static_assert(alignof(SockAddr) >= alignof(sockaddr_storage));

int FamilyConstant(SocketFamily family) {
  return family == SocketFamily::kIPv4 ? AF_INET : AF_INET6;
}

void AskForBuffers(int fd, int bytes) {
  // The forcing options pass the system's limit where we may; the plain ones are capped by it.
  for (const auto& [forced, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF},
                                      std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
    // Without the privilege to force a size the first call fails and the plain option is tried.
    if (setsockopt(fd, SOL_SOCKET, forced, &bytes, sizeof bytes) != 0) {
      setsockopt(fd, SOL_SOCKET, plain, &bytes, sizeof bytes);
    }
  }
}

void AskForPacketInfo(int fd, SocketFamily family) {
  const int on = 1;
  if (family == SocketFamily::kIPv4) {
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  } else {
    setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
  }
}

// The socket address of `a` and `port` for a socket of `family`; false when it cannot carry it.
bool Fill(const Addr& a, uint16_t port, SocketFamily family, SockAddr& out) {
  if (family == SocketFamily::kIPv4) {
    if (!a.Is4()) return false;
    auto* sin = static_cast<sockaddr_in*>(out.Data());
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, a.Bytes().data(), 4);
    out.SetSize(sizeof *sin);
    return true;
  }
  if (!a.IsValid()) return false;
  auto* sin6 = static_cast<sockaddr_in6*>(out.Data());
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  auto* b = reinterpret_cast<uint8_t*>(&sin6->sin6_addr);
  if (a.Is4()) {
    b[10] = b[11] = 0xff;
    std::memcpy(b + 12, a.Bytes().data(), 4);
  } else {
    std::memcpy(b, a.Bytes().data(), 16);
  }
  out.SetSize(sizeof *sin6);
  return true;
}

}  // namespace

std::optional<SockAddr> ToSockAddr(const AddrPort& to, SocketFamily family) {
  SockAddr sa;
  if (!Fill(to.Addr().Unmap(), to.Port(), family, sa)) return std::nullopt;
  return sa;
}

AddrPort FromSockAddr(const SockAddr& sa) { return FromSockAddr(sa.Data()); }

AddrPort FromSockAddr(const void* system_sockaddr) {
  const auto* any = static_cast<const sockaddr*>(system_sockaddr);
  if (any->sa_family == AF_INET) {
    const auto* sin = static_cast<const sockaddr_in*>(system_sockaddr);
    return {Addr::FromBytes({reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4}),
            ntohs(sin->sin_port)};
  }
  if (any->sa_family == AF_INET6) {
    const auto* sin6 = static_cast<const sockaddr_in6*>(system_sockaddr);
    return {Addr::FromBytes({reinterpret_cast<const uint8_t*>(&sin6->sin6_addr), 16}).Unmap(),
            ntohs(sin6->sin6_port)};
  }
  // A zeroed SockAddr ends here, since its family is AF_UNSPEC.
  return {};
}

base::Result<UdpSocket> OpenUdp(const UdpOptions& options, std::string_view what) {
  UdpSocket sock;
  const Addr& addr = options.address;
  sock.family = addr.Is4() ? SocketFamily::kIPv4 : SocketFamily::kIPv6;
  sock.fd.Reset(::socket(FamilyConstant(sock.family), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Only an unset address may fall back to IPv4; an explicit IPv6 address has to fail instead.
  if (!sock.fd.Valid() && !addr.IsValid()) {
    sock.family = SocketFamily::kIPv4;  // a machine without IPv6
    sock.fd.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  }
  if (!sock.fd.Valid()) return base::Fail(base::ErrnoError(what));
  const int fd = sock.fd.Get();
  if (sock.family == SocketFamily::kIPv6) {
    // The default depends on a system setting, and the option can't be changed once the socket is
    // bound.
    const int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (options.buffer_bytes > 0) AskForBuffers(fd, options.buffer_bytes);
  if (options.packet_info) AskForPacketInfo(fd, sock.family);

  SockAddr local;
  const Addr any = sock.family == SocketFamily::kIPv4 ? Addr::V4({}) : Addr::V6({});
  // Fill can't refuse here: the family was derived from this address, or `any` was built to match
  // the family.
  Fill(addr.IsValid() ? addr : any, options.port, sock.family, local);
  if (::bind(fd, static_cast<const sockaddr*>(local.Data()), local.Size()) != 0) {
    return base::Fail(base::ErrnoError(what));
  }
  SockAddr bound;
  socklen_t len = SockAddr::kCapacity;
  if (getsockname(fd, static_cast<sockaddr*>(bound.Data()), &len) != 0) {
    return base::Fail(base::ErrnoError(what));
  }
  sock.port = FromSockAddr(bound).Port();
  return sock;
}

base::Result<void> PinToInterface(int fd, SocketFamily family, uint32_t index) {
  // The kernel reads both indexes in network byte order.
  const uint32_t value = htonl(index);
  int first_error = 0;
  if (setsockopt(fd, IPPROTO_IP, IP_UNICAST_IF, &value, sizeof value) != 0) first_error = errno;
  // The IPv6 call stands before the test of first_error so that it still runs when the IPv4 pin
  // failed.
  if (family == SocketFamily::kIPv6 &&
      setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_IF, &value, sizeof value) != 0 &&
      first_error == 0) {
    first_error = errno;
  }
  if (first_error != 0) return base::Fail(base::ErrnoError(first_error));
  return {};
}

}  // namespace tarn::net
