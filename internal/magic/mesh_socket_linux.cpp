/*
 * Carries datagrams between the mesh socket and the system. Sends first turn the destination into
 * a socket address of the socket's own family, then enter the descriptor through fd_; reads enter
 * it straight away. The single-datagram paths make non-blocking calls and do their waiting in the
 * entered use, so Close can end a wait, while the batch paths hand that use to the wireguard
 * helpers.
 */
#include "internal/magic/mesh_socket.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "internal/base/system_error.h"
#include "internal/wireguard/offload_setting.h"
#include "internal/wireguard/transport.h"

namespace tarn::magic {
namespace {

constexpr int kSocketBuffer = 2 << 20;
constexpr size_t kMaxParts = 4;

}  // namespace

base::Result<std::shared_ptr<MeshSocket>> MeshSocket::Open(uint16_t port) {
  auto sock = net::OpenUdp({.port = port, .buffer_bytes = kSocketBuffer},
                           fmt::format("magic: listen on UDP port {}", port));
  if (!sock) return base::Fail(sock.error());
  return std::make_shared<MeshSocket>(std::move(*sock));
}

// Release hands the descriptor over to fd_, which from then on is the one that closes it.
MeshSocket::MeshSocket(net::UdpSocket socket)
    : fd_(socket.fd.Release()), family_(socket.family), port_(socket.port) {
  if (auto use = fd_.Enter()) {
    wireguard::EnableUdpOffloads(use.Fd(), wireguard::OffloadsEnabled(), offloads_);
  }
}

base::Result<void> MeshSocket::WriteBatch(std::span<const std::span<const uint8_t>> datagrams,
                                          const AddrPort& to) {
  // A destination the socket's family cannot express, such as an IPv6 one on an IPv4-only socket,
  // fails here with EAFNOSUPPORT before the descriptor is touched.
  auto dest = net::ToSockAddr(to, family_);
  if (!dest) return base::Fail(base::ErrnoError("magic: send to " + to.String(), EAFNOSUPPORT));
  auto use = fd_.Enter();
  if (!use) return base::Fail(base::Error(wireguard::ErrNetClosed));
  return wireguard::SendDatagrams(use, dest->Data(), dest->Size(), to, datagrams, offloads_,
                                  "magic");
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
  auto dest = net::ToSockAddr(to, family_);
  if (!dest) return base::Fail(base::ErrnoError("magic: send to " + to.String(), EAFNOSUPPORT));
  iovec iov[kMaxParts];
  const size_t n = std::min(parts.size(), kMaxParts);
  // iovec has no const form; sendmsg only reads the bytes, so the cast is harmless.
  for (size_t i = 0; i < n; ++i) iov[i] = {const_cast<uint8_t*>(parts[i].data()), parts[i].size()};
  msghdr msg{};
  msg.msg_name = dest->Data();
  msg.msg_namelen = dest->Size();
  msg.msg_iov = iov;
  msg.msg_iovlen = n;
  auto use = fd_.Enter();
  if (!use) return base::Fail(base::Error(wireguard::ErrNetClosed));
  for (;;) {
    // MSG_DONTWAIT keeps the thread from blocking inside the kernel, where Close could not wake
    // it.
    if (::sendmsg(use.Fd(), &msg, MSG_DONTWAIT) >= 0) return {};
    const int err = errno;
    if (err == EINTR) continue;
    // ENOBUFS is treated like a full send buffer: wait, then try the same datagram again.
    if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) {
      if (!use.Wait(POLLOUT)) return base::Fail(base::Error(wireguard::ErrNetClosed));
      continue;
    }
    return base::Fail(base::ErrnoError("magic: send to " + to.String(), err));
  }
}

base::Result<Received> MeshSocket::Read(std::span<uint8_t> buf) {
  auto use = fd_.Enter();
  if (!use) return base::Fail(base::Error(wireguard::ErrNetClosed));
  for (;;) {
    net::SockAddr from;
    // recvfrom overwrites the length with the size of the address it stored, so each try starts
    // again from the full capacity.
    socklen_t from_len = net::SockAddr::kCapacity;
    const ssize_t got = ::recvfrom(use.Fd(), buf.data(), buf.size(), MSG_DONTWAIT,
                                   static_cast<sockaddr*>(from.Data()), &from_len);
    // Zero is a valid result, an empty datagram, and not an end of stream as it would be on TCP.
    if (got >= 0) return Received{size_t(got), net::FromSockAddr(from)};
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (!use.Wait(POLLIN)) return base::Fail(base::Error(wireguard::ErrNetClosed));
      continue;
    }
    return base::Fail(base::ErrnoError("magic: receive", err));
  }
}

base::Result<void> MeshSocket::BindToInterface(uint32_t index) {
  auto use = fd_.Enter();
  // On a closed socket there is nothing left to pin, so this counts as success, unlike sends and
  // reads, which report ErrNetClosed.
  if (!use) return {};
  if (auto r = net::PinToInterface(use.Fd(), family_, index); !r) {
    return base::Fail(base::Errorf("magic: bind to interface {}: {}", index, r.error()));
  }
  return {};
}

base::Result<void> MeshSocket::Close() { return fd_.Close(); }

}  // namespace tarn::magic
