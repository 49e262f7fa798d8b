#include "internal/wireguard/udp_transport.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "internal/base/closable_fd.h"
#include "internal/wireguard/udp_batch.h"

namespace tarn::wireguard {
namespace {

constexpr size_t kBatch = 128;
constexpr int kSocketBuffer = 4 << 20;
constexpr size_t kEndpointCacheLimit = 4096;

base::Error SysError(std::string_view what, int err) {
  return base::Error(fmt::format("udp: {}: {}", what, std::strerror(err)));
}

// The socket address of an endpoint for a socket of `family`.
bool ToSockaddr(const net::AddrPort& ap, int family, sockaddr_storage& ss, socklen_t& len) {
  std::memset(&ss, 0, sizeof ss);
  net::Addr a = ap.addr().Unmap();
  if (family == AF_INET) {
    if (!a.Is4()) return false;
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(ap.port());
    std::memcpy(&sin->sin_addr, a.Bytes().data(), 4);
    len = sizeof *sin;
    return true;
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(ap.port());
  if (a.Is4()) {
    uint8_t* b = reinterpret_cast<uint8_t*>(&sin6->sin6_addr);
    b[10] = b[11] = 0xff;
    std::memcpy(b + 12, a.Bytes().data(), 4);
  } else {
    std::memcpy(&sin6->sin6_addr, a.Bytes().data(), 16);
  }
  len = sizeof *sin6;
  return true;
}

net::AddrPort FromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    return net::AddrPort(net::Addr::FromBytes({reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4}),
                    ntohs(sin->sin_port));
  }
  auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  net::Addr a = net::Addr::FromBytes({reinterpret_cast<const uint8_t*>(&sin6->sin6_addr), 16}).Unmap();
  return net::AddrPort(a, ntohs(sin6->sin6_port));
}

struct AddrPortHash {
  size_t operator()(const net::AddrPort& ap) const {
    size_t h = ap.port();
    for (uint8_t b : ap.addr().Bytes()) h = h * 131 + b;
    return h;
  }
};

}  // namespace

struct UdpTransport::Socket {
  base::ClosableFd fd;
  int family;
  UdpOffloads offloads;
  explicit Socket(int f, int fam) : fd(f), family(fam) {}
};

std::vector<uint8_t> UdpEndpoint::DstToBytes() const {
  net::Addr a = dst_.addr().Unmap();
  std::vector<uint8_t> out(a.Bytes().begin(), a.Bytes().end());
  out.push_back(uint8_t(dst_.port() >> 8));
  out.push_back(uint8_t(dst_.port()));
  return out;
}

UdpTransport::UdpTransport(bool offloads) : offloads_(offloads) {}

UdpTransport::~UdpTransport() { (void)Close(); }

size_t UdpTransport::BatchSize() { return kBatch; }

std::shared_ptr<UdpTransport::Socket> UdpTransport::Current() {
  std::lock_guard lock(mu_);
  return socket_;
}

base::Result<OpenResult> UdpTransport::Open(uint16_t port) {
  std::lock_guard lock(mu_);
  if (socket_) return base::Fail(base::Error(ErrBindAlreadyOpen));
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
  for (int opt : {SO_RCVBUFFORCE, SO_SNDBUFFORCE}) {
    if (setsockopt(fd, SOL_SOCKET, opt, &kSocketBuffer, sizeof kSocketBuffer) != 0) {
      setsockopt(fd, SOL_SOCKET, opt == SO_RCVBUFFORCE ? SO_RCVBUF : SO_SNDBUF, &kSocketBuffer,
                 sizeof kSocketBuffer);
    }
  }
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
    int err = errno;
    ::close(fd);
    return base::Fail(SysError(fmt::format("listen on port {}", port), err));
  }
  len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  OpenResult result;
  result.port = FromSockaddr(ss).port();
  socket_ = std::make_shared<Socket>(fd, family);

  EnableUdpOffloads(fd, offloads_, socket_->offloads);

  result.receivers.push_back(
      [sock = socket_, reader = std::make_shared<DatagramReader>(),
       received = std::vector<ReceivedDatagram>(kBatch),
       cache = std::unordered_map<net::AddrPort, EndpointPtr, AddrPortHash>()](
          std::span<const std::span<uint8_t>> packets, std::span<size_t> sizes,
          std::span<EndpointPtr> endpoints) mutable -> base::Result<size_t> {
        const size_t n = std::min({packets.size(), sizes.size(), endpoints.size(), kBatch});
        auto use = sock->fd.Enter();
        if (!use) return base::Fail(base::Error(ErrNetClosed));
        auto got = reader->Read(use, sock->offloads, packets.first(n), received, "udp");
        if (!got) return base::Fail(got.error());
        for (size_t i = 0; i < *got; ++i) {
          sizes[i] = received[i].size;
          auto it = cache.find(received[i].source);
          if (it == cache.end()) {
            if (cache.size() >= kEndpointCacheLimit) cache.clear();
            it = cache.emplace(received[i].source,
                               std::make_shared<UdpEndpoint>(received[i].source)).first;
          }
          endpoints[i] = it->second;
        }
        return *got;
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
  return std::make_shared<UdpEndpoint>(net::AddrPort(ap->addr().Unmap(), ap->port()));
}

base::Result<void> UdpTransport::Send(std::span<const std::span<const uint8_t>> packets,
                                      const EndpointPtr& endpoint) {
  auto* ep = dynamic_cast<UdpEndpoint*>(endpoint.get());
  if (ep == nullptr) return base::Fail(base::Error(ErrWrongEndpointType));
  std::shared_ptr<Socket> sock = Current();
  if (!sock) return base::Fail(base::Error(ErrNetClosed));
  sockaddr_storage to;
  socklen_t to_len;
  if (!ToSockaddr(ep->Dst(), sock->family, to, to_len)) {
    return base::Fail(SysError("send to " + ep->DstToString(), EAFNOSUPPORT));
  }
  auto use = sock->fd.Enter();
  if (!use) return base::Fail(base::Error(ErrNetClosed));
  return SendDatagrams(use, &to, to_len, ep->Dst(), packets, sock->offloads, "udp");
}

base::Result<void> UdpTransport::SetMark(uint32_t mark) {
  std::shared_ptr<Socket> sock = Current();
  if (!sock) return {};
  auto use = sock->fd.Enter();
  if (!use) return {};
  if (setsockopt(use.fd(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    return base::Fail(SysError("set mark", errno));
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
    if (setsockopt(use.fd(), SOL_SOCKET, SO_BINDTOIFINDEX, &idx, sizeof idx) != 0) {
      return base::Fail(SysError("bind to interface", errno));
    }
    if (blackhole) return {};
  }
  const uint32_t net_index = htonl(index);
  if (setsockopt(use.fd(), IPPROTO_IP, IP_UNICAST_IF, &net_index, sizeof net_index) != 0) {
    return base::Fail(SysError("pin to interface", errno));
  }
  return {};
}

}  // namespace tarn::wireguard
