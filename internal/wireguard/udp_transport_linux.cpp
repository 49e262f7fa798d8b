#include "internal/wireguard/udp_transport.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "internal/base/closable_fd.h"
#include "internal/base/system_error.h"
#include "internal/net/udp_socket.h"
#include "internal/wireguard/udp_batch.h"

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
  UdpOffloads offloads;
  explicit Socket(net::UdpSocket s) : fd(s.fd.Release()), family(s.family) {}
};

std::vector<uint8_t> UdpEndpoint::DstToBytes() const {
  net::Addr a = dst_.Addr().Unmap();
  std::vector<uint8_t> out(a.Bytes().begin(), a.Bytes().end());
  out.push_back(uint8_t(dst_.Port() >> 8));
  out.push_back(uint8_t(dst_.Port()));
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
  auto opened = net::OpenUdp({.port = port, .buffer_bytes = kSocketBuffer},
                             fmt::format("udp: listen on port {}", port));
  if (!opened) return base::Fail(opened.error());
  OpenResult result;
  result.port = opened->port;
  socket_ = std::make_shared<Socket>(std::move(*opened));
  if (auto use = socket_->fd.Enter()) EnableUdpOffloads(use.Fd(), offloads_, socket_->offloads);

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
  return SendDatagrams(use, to->Data(), to->Size(), ep->Dst(), packets, sock->offloads, "udp");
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
