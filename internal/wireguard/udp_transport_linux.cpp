#include "internal/wireguard/udp_transport.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "internal/base/closable_fd.h"
#include "internal/base/system_error.h"
#include "internal/net/udp_socket.h"

namespace tarn::wireguard {
namespace {

constexpr size_t kBatch = 128;
constexpr int kSocketBuffer = 4 << 20;
constexpr size_t kEndpointCacheLimit = 4096;

struct AddrPortHash {
  size_t operator()(const net::AddrPort& ap) const {
    size_t h = ap.Port();
    for (uint8_t b : ap.Addr().Bytes()) h = h * 131 + b;
    return h;
  }
};

}  // namespace

struct UdpTransport::Socket {
  base::ClosableFd fd;
  net::SocketFamily family;
  explicit Socket(net::UdpSocket s) : fd(s.fd.Release()), family(s.family) {}
};

std::vector<uint8_t> UdpEndpoint::DstToBytes() const {
  net::Addr a = dst_.Addr().Unmap();
  std::vector<uint8_t> out(a.Bytes().begin(), a.Bytes().end());
  out.push_back(uint8_t(dst_.Port() >> 8));
  out.push_back(uint8_t(dst_.Port()));
  return out;
}

UdpTransport::UdpTransport() = default;

UdpTransport::~UdpTransport() { (void)Close(); }

size_t UdpTransport::BatchSize() { return kBatch; }

std::shared_ptr<UdpTransport::Socket> UdpTransport::Current() {
  std::lock_guard lock(mu_);
  return socket_;
}

base::Result<OpenResult> UdpTransport::Open(uint16_t port) {
  std::lock_guard lock(mu_);
  if (socket_) return base::Fail(base::Error(ErrBindAlreadyOpen));
  auto opened = net::OpenUdp({.port = port, .buffer_bytes = kSocketBuffer},
                             fmt::format("udp: listen on port {}", port));
  if (!opened) return base::Fail(opened.error());
  OpenResult result;
  result.port = opened->port;
  socket_ = std::make_shared<Socket>(std::move(*opened));

  std::shared_ptr<Socket> sock = socket_;
  result.receivers.push_back([sock, cache = std::unordered_map<net::AddrPort, EndpointPtr, AddrPortHash>()](
                                 std::span<const std::span<uint8_t>> packets,
                                 std::span<size_t> sizes,
                                 std::span<EndpointPtr> endpoints) mutable -> base::Result<size_t> {
    const size_t n = std::min({packets.size(), sizes.size(), endpoints.size(), kBatch});
    mmsghdr msgs[kBatch];
    iovec iovs[kBatch];
    net::SockAddr from[kBatch];
    for (size_t i = 0; i < n; ++i) {
      iovs[i] = {packets[i].data(), packets[i].size()};
      std::memset(&msgs[i], 0, sizeof msgs[i]);
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = from[i].Data();
      msgs[i].msg_hdr.msg_namelen = net::SockAddr::kCapacity;
    }
    auto use = sock->fd.Enter();
    if (!use) return base::Fail(base::Error(ErrNetClosed));
    for (;;) {
      int got = ::recvmmsg(use.Fd(), msgs, unsigned(n), MSG_DONTWAIT, nullptr);
      if (got > 0) {
        for (int i = 0; i < got; ++i) {
          sizes[i] = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) ? 0 : msgs[i].msg_len;
          net::AddrPort src = net::FromSockAddr(from[i]);
          auto it = cache.find(src);
          if (it == cache.end()) {
            if (cache.size() >= kEndpointCacheLimit) cache.clear();
            it = cache.emplace(src, std::make_shared<UdpEndpoint>(src)).first;
          }
          endpoints[i] = it->second;
        }
        return size_t(got);
      }
      if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        // Errors such as ICMP unreachable reports say nothing about the next datagram.
        if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
        return base::Fail(base::ErrnoError("udp: receive"));
      }
      if (!use.Wait(POLLIN)) return base::Fail(base::Error(ErrNetClosed));
    }
  });
  return result;
}

base::Result<void> UdpTransport::Close() {
  std::shared_ptr<Socket> sock;
  {
    std::lock_guard lock(mu_);
    sock = std::move(socket_);
  }
  if (!sock) return {};
  return sock->fd.Close();
}

base::Result<EndpointPtr> UdpTransport::ParseEndpoint(std::string_view text) {
  auto ap = net::ParseAddrPort(text);
  if (!ap) return base::Fail(ap.error());
  return std::make_shared<UdpEndpoint>(net::AddrPort(ap->Addr().Unmap(), ap->Port()));
}

base::Result<void> UdpTransport::Send(std::span<const std::span<const uint8_t>> packets,
                                      const EndpointPtr& endpoint) {
  auto* ep = dynamic_cast<UdpEndpoint*>(endpoint.get());
  if (ep == nullptr) return base::Fail(base::Error(ErrWrongEndpointType));
  std::shared_ptr<Socket> sock = Current();
  if (!sock) return base::Fail(base::Error(ErrNetClosed));
  auto to = net::ToSockAddr(ep->Dst(), sock->family);
  if (!to) return base::Fail(base::ErrnoError("udp: send to " + ep->DstToString(), EAFNOSUPPORT));
  auto use = sock->fd.Enter();
  if (!use) return base::Fail(base::Error(ErrNetClosed));
  mmsghdr msgs[kBatch];
  iovec iovs[kBatch];
  size_t done = 0;
  while (done < packets.size()) {
    const size_t n = std::min(kBatch, packets.size() - done);
    for (size_t i = 0; i < n; ++i) {
      iovs[i] = {const_cast<uint8_t*>(packets[done + i].data()), packets[done + i].size()};
      std::memset(&msgs[i], 0, sizeof msgs[i]);
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = to->Data();
      msgs[i].msg_hdr.msg_namelen = to->Size();
    }
    int sent = ::sendmmsg(use.Fd(), msgs, unsigned(n), MSG_DONTWAIT);
    if (sent > 0) {
      done += size_t(sent);
      continue;
    }
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
      if (!use.Wait(POLLOUT)) return base::Fail(base::Error(ErrNetClosed));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    return base::Fail(base::ErrnoError("udp: send to " + ep->DstToString()));
  }
  return {};
}

base::Result<void> UdpTransport::SetMark(uint32_t mark) {
  std::shared_ptr<Socket> sock = Current();
  if (!sock) return {};
  auto use = sock->fd.Enter();
  if (!use) return {};
  if (setsockopt(use.Fd(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    return base::Fail(base::ErrnoError("udp: set mark"));
  }
  return {};
}

base::Result<void> UdpTransport::BindSocketToInterface(uint32_t index, bool blackhole) {
  std::shared_ptr<Socket> sock = Current();
  if (!sock) return {};
  auto use = sock->fd.Enter();
  if (!use) return {};
  if (blackhole || index == 0) {
    const int idx = int(index);
    if (setsockopt(use.Fd(), SOL_SOCKET, SO_BINDTOIFINDEX, &idx, sizeof idx) != 0) {
      return base::Fail(base::ErrnoError("udp: bind to interface"));
    }
    if (blackhole) return {};
  }
  if (auto r = net::PinToInterface(use.Fd(), sock->family, index); !r) {
    return base::Fail(base::Errorf("udp: pin to interface: {}", r.error()));
  }
  return {};
}

}  // namespace tarn::wireguard
