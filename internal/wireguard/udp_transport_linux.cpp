/*
 * Keeps one UDP socket behind a shared pointer that Open sets and Close takes away under the
 * mutex. Send, SetMark and BindSocketToInterface copy that pointer and enter its descriptor before
 * using it, so a Close running beside them ends in ErrNetClosed or a no-op. The receive function
 * from Open holds its own reference and turns datagrams into endpoints that remember where they
 * arrived; Send takes such an endpoint back and sends from that address. A mark or interface given
 * while no socket is open is not remembered, so both must be set after Open.
 */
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

// Received datagrams map to endpoints by their source and the local address they came to.
struct EndpointKey {
  net::AddrPort remote;
  LocalSource local;
  bool operator==(const EndpointKey&) const = default;
};

// Equal keys must hash alike, so this mixes in only fields that equality compares too.
struct EndpointKeyHash {
  size_t operator()(const EndpointKey& k) const {
    size_t h = k.remote.Port() * 131 + k.local.interface_index;
    for (uint8_t b : k.remote.Addr().Bytes()) h = h * 131 + b;
    for (uint8_t b : k.local.addr.Bytes()) h = h * 131 + b;
    return h;
  }
};

// The endpoint objects a receive function hands out, one per key, so that the device sees
// the same object while a peer's datagrams keep their way. An endpoint whose source was
// cleared is made anew at its next datagram: the device takes the new one only once that
// datagram proves to be the peer's, and sends from the address it came to again.
class EndpointCache {
 public:
  EndpointPtr Get(const ReceivedDatagram& d) {
    const EndpointKey key{d.source, d.local};
    // A full cache is emptied whole: with 4096 keys held, a new one clears them and then stands
    // alone, while a known key clears nothing. Endpoints the device still holds live on through
    // their shared pointers.
    if (cache_.size() >= kEndpointCacheLimit && !cache_.contains(key)) cache_.clear();
    EndpointPtr& ep = cache_[key];
    // The lookup above leaves a null pointer for a new key. After ClearSrc, Src() is unset and so
    // differs from a key that has a local address; a key without one keeps its endpoint.
    if (!ep || static_cast<const UdpEndpoint&>(*ep).Src() != key.local) {
      ep = std::make_shared<UdpEndpoint>(d.source, d.local);
    }
    return ep;
  }

 private:
  std::unordered_map<EndpointKey, EndpointPtr, EndpointKeyHash> cache_;
};

}  // namespace

struct UdpTransport::Socket {
  base::ClosableFd fd;
  net::SocketFamily family;
  UdpOffloads offloads;
  explicit Socket(net::UdpSocket s) : fd(s.fd.Release()), family(s.family) {}
};

std::string UdpEndpoint::SrcToString() const {
  const LocalSource src = Src();
  return src.IsSet() ? src.addr.String() : "";
}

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
  auto opened = net::OpenUdp({.port = port, .buffer_bytes = kSocketBuffer, .packet_info = true},
                             fmt::format("udp: listen on port {}", port));
  if (!opened) return base::Fail(opened.error());
  OpenResult result;
  result.port = opened->port;
  socket_ = std::make_shared<Socket>(std::move(*opened));
  if (auto use = socket_->fd.Enter()) EnableUdpOffloads(use.Fd(), offloads_, socket_->offloads);

  // The reader, the buffer and the cache belong to this function and have no lock, so its calls
  // must not overlap.
  result.receivers.push_back(
      [sock = socket_, reader = std::make_shared<DatagramReader>(),
       received = std::vector<ReceivedDatagram>(kBatch), cache = EndpointCache()](
          std::span<const std::span<uint8_t>> packets, std::span<size_t> sizes,
          std::span<EndpointPtr> endpoints) mutable -> base::Result<size_t> {
        // The received buffer has kBatch entries, so 200 packet buffers still give at most 128
        // datagrams a call.
        const size_t n = std::min({packets.size(), sizes.size(), endpoints.size(), kBatch});
        auto use = sock->fd.Enter();
        if (!use) return base::Fail(base::Error(ErrNetClosed));
        auto got = reader->Read(use, sock->offloads, packets.first(n), received, "udp");
        if (!got) return base::Fail(got.error());
        for (size_t i = 0; i < *got; ++i) {
          sizes[i] = received[i].size;
          endpoints[i] = cache.Get(received[i]);
        }
        return *got;
      });
  return result;
}

base::Result<void> UdpTransport::Close() {
  std::shared_ptr<Socket> sock;
  {
    // The lock covers only taking the pointer, so closing the descriptor does not hold up other
    // callers. A second Close finds nothing and succeeds.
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
  // A null endpoint also fails this cast and is reported as the wrong type.
  auto* ep = dynamic_cast<UdpEndpoint*>(endpoint.get());
  if (ep == nullptr) return base::Fail(base::Error(ErrWrongEndpointType));
  std::shared_ptr<Socket> sock = Current();
  if (!sock) return base::Fail(base::Error(ErrNetClosed));
  auto to = net::ToSockAddr(ep->Dst(), sock->family);
  if (!to) return base::Fail(base::ErrnoError("udp: send to " + ep->DstToString(), EAFNOSUPPORT));
  auto use = sock->fd.Enter();
  if (!use) return base::Fail(base::Error(ErrNetClosed));
  // Read once, because another thread may clear it meanwhile: the retry below must judge the
  // source this send really named.
  const LocalSource src = ep->Src();
  auto sent = SendDatagrams(use, to->Data(), to->Size(), ep->Dst(), packets, sock->offloads,
                            "udp", src);
  if (src.IsSet() && !sent && SourceUnusable(base::ErrnoOf(sent.error()))) {
    // The address went away: send from the one the routes pick from now on. Datagrams that
    // went out before the failure go again; the receiver's replay check drops the copies.
    ep->ClearSrc();
    sent = SendDatagrams(use, to->Data(), to->Size(), ep->Dst(), packets, sock->offloads, "udp");
  }
  return sent;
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
  // Index 0 without blackhole passes through both steps, lifting the strict binding and then the
  // preference. Index 3 with blackhole makes only the strict binding; without it, only the
  // preference is set.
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
