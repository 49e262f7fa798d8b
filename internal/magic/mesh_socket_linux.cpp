#include "internal/magic/mesh_socket.h"

#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/magic/sockaddr.h"
#include "internal/wireguard/offload_setting.h"
#include "internal/wireguard/transport.h"

namespace tarn::magic {
namespace {

constexpr int kSocketBuffer = 2 << 20;
constexpr size_t kMaxParts = 4;

base::Error SysError(std::string_view what, int err) {
  return base::Error(fmt::format("magic: {}: {}", what, std::strerror(err)));
}

void AskForBuffers(int fd) {
  for (int opt : {SO_RCVBUFFORCE, SO_SNDBUFFORCE}) {
    if (setsockopt(fd, SOL_SOCKET, opt, &kSocketBuffer, sizeof kSocketBuffer) != 0) {
      const int plain = opt == SO_RCVBUFFORCE ? SO_RCVBUF : SO_SNDBUF;
      setsockopt(fd, SOL_SOCKET, plain, &kSocketBuffer, sizeof kSocketBuffer);
    }
  }
}

}  // namespace

base::Result<std::shared_ptr<MeshSocket>> MeshSocket::Open(uint16_t port) {
  int family = AF_INET6;
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    family = AF_INET;
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::Fail(SysError("socket", errno));
  }
  if (family == AF_INET6) {
    const int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  AskForBuffers(fd);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET6) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    len = sizeof *sin6;
  } else {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    len = sizeof *sin;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    const int err = errno;
    ::close(fd);
    return base::Fail(SysError(fmt::format("listen on UDP port {}", port), err));
  }
  len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return std::make_shared<MeshSocket>(fd, family, FromSockaddr(ss).port());
}

MeshSocket::MeshSocket(int fd, int family, uint16_t port) : fd_(fd), family_(family), port_(port) {
  wireguard::EnableUdpOffloads(fd, wireguard::OffloadsEnabled(), offloads_);
}

base::Result<void> MeshSocket::WriteBatch(std::span<const std::span<const uint8_t>> datagrams,
                                          const AddrPort& to) {
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!ToSockaddr(to, family_, ss, len)) {
    return base::Fail(SysError("send to " + to.String(), EAFNOSUPPORT));
  }
  auto use = fd_.Enter();
  if (!use) return base::Fail(base::Error(wireguard::ErrNetClosed));
  return wireguard::SendDatagrams(use, &ss, len, to, datagrams, offloads_, "magic");
}

base::Result<size_t> MeshSocket::ReadBatch(wireguard::DatagramReader& reader,
                                           std::span<const std::span<uint8_t>> bufs,
                                           std::span<wireguard::ReceivedDatagram> out) {
  auto use = fd_.Enter();
  if (!use) return base::Fail(base::Error(wireguard::ErrNetClosed));
  return reader.Read(use, offloads_, bufs, out, "magic");
}

base::Result<void> MeshSocket::WriteTo(std::span<const uint8_t> datagram, const AddrPort& to) {
  const std::span<const uint8_t> parts[] = {datagram};
  return WriteTo(parts, to);
}

base::Result<void> MeshSocket::WriteTo(std::span<const std::span<const uint8_t>> parts,
                                       const AddrPort& to) {
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!ToSockaddr(to, family_, ss, len)) {
    return base::Fail(SysError("send to " + to.String(), EAFNOSUPPORT));
  }
  iovec iov[kMaxParts];
  const size_t n = std::min(parts.size(), kMaxParts);
  for (size_t i = 0; i < n; ++i) iov[i] = {const_cast<uint8_t*>(parts[i].data()), parts[i].size()};
  msghdr msg{};
  msg.msg_name = &ss;
  msg.msg_namelen = len;
  msg.msg_iov = iov;
  msg.msg_iovlen = n;
  auto use = fd_.Enter();
  if (!use) return base::Fail(base::Error(wireguard::ErrNetClosed));
  for (;;) {
    if (::sendmsg(use.fd(), &msg, MSG_DONTWAIT) >= 0) return {};
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) {
      if (!use.Wait(POLLOUT)) return base::Fail(base::Error(wireguard::ErrNetClosed));
      continue;
    }
    return base::Fail(SysError("send to " + to.String(), err));
  }
}

base::Result<Received> MeshSocket::Read(std::span<uint8_t> buf) {
  auto use = fd_.Enter();
  if (!use) return base::Fail(base::Error(wireguard::ErrNetClosed));
  for (;;) {
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const ssize_t got = ::recvfrom(use.fd(), buf.data(), buf.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &from_len);
    if (got >= 0) return Received{size_t(got), FromSockaddr(from)};
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (!use.Wait(POLLIN)) return base::Fail(base::Error(wireguard::ErrNetClosed));
      continue;
    }
    return base::Fail(SysError("receive", err));
  }
}

base::Result<void> MeshSocket::BindToInterface(uint32_t index) {
  // By name, not by index: the kernel takes any index without checking that it exists.
  char name[IF_NAMESIZE] = {};
  if (index != 0 && if_indextoname(index, name) == nullptr) {
    return base::Fail(SysError(fmt::format("bind to interface {}", index), errno));
  }
  auto use = fd_.Enter();
  if (!use) return {};
  if (setsockopt(use.fd(), SOL_SOCKET, SO_BINDTODEVICE, name, socklen_t(std::strlen(name))) != 0) {
    return base::Fail(SysError(fmt::format("bind to interface {}", index), errno));
  }
  return {};
}

base::Result<void> MeshSocket::Close() { return fd_.Close(); }

}  // namespace tarn::magic
