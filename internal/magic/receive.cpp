// Receiving: datagrams in batches, each classified; relay acknowledgements, STUN answers and
// probes are handled here, relayed packets and attributed WireGuard datagrams are returned.
#include <algorithm>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "internal/magic/classify.h"
#include "internal/magic/core.h"
#include "internal/magic/endpoint.h"

namespace tarn::magic {
namespace {

constexpr auto kReadErrorPause = std::chrono::milliseconds(10);
// Bounds the endpoint objects that one receive function holds on to.
constexpr size_t kEndpointCacheLimit = 4096;

}  // namespace

// The reader, the sizes and sources in got, and the endpoint cache live in the returned function
// and are reused from call to call without a lock, so one such function must not run in two
// threads at once. It also holds self and sock, which keeps both alive as long as it exists.
wireguard::ReceiveFunc Core::MakeReceive(std::shared_ptr<MeshSocket> sock) {
  // The device keeps the endpoint object it is given, so one object per node is handed out.
  return [self = shared_from_this(), sock,
          reader = std::make_shared<wireguard::DatagramReader>(),
          got = std::vector<wireguard::ReceivedDatagram>(Bind::kBatchSize),
          cache = std::unordered_map<uint32_t, wireguard::EndpointPtr>()](
             std::span<const std::span<uint8_t>> packets, std::span<size_t> sizes,
             std::span<wireguard::EndpointPtr> endpoints) mutable -> base::Result<size_t> {
    const size_t cap = std::min({packets.size(), sizes.size(), endpoints.size(), got.size()});
    // With no room there is nothing to deliver, and the loop below returns only on a delivery or a
    // closed socket.
    if (cap == 0) return size_t(0);
    for (;;) {
      auto n = sock->ReadBatch(*reader, packets.first(cap), std::span(got).first(cap));
      if (!n) {
        // A closed socket ends the receiver. Other read errors are retried after the pause, so
        // that a lasting one does not spin the thread.
        if (base::Is(n.error(), wireguard::ErrNetClosed)) return base::Fail(n.error());
        std::this_thread::sleep_for(kReadErrorPause);
        continue;
      }
      // What is ours (relay, STUN, probes) is handled here; the rest moves up to close gaps.
      size_t delivered = 0;
      for (size_t i = 0; i < *n; ++i) {
        auto delivery = self->HandleDatagram(*sock, packets[i], got[i].size, got[i].source);
        if (!delivery) continue;
        // If datagram 0 of three is a probe, packet 1 is copied to buffer 0 and packet 2 to buffer
        // 1. The target lies before i, so its own datagram has been dealt with already.
        if (delivered != i) std::memcpy(packets[delivered].data(), packets[i].data(), delivery->size);
        auto ep = cache.find(delivery->node_id);
        if (ep == cache.end()) {
          // Endpoints already handed out stay valid through their shared pointers; a node seen
          // again just gets a new object.
          if (cache.size() >= kEndpointCacheLimit) cache.clear();
          ep = cache.emplace(delivery->node_id, std::make_shared<Endpoint>(delivery->node_id))
                   .first;
        }
        sizes[delivered] = delivery->size;
        endpoints[delivered] = ep->second;
        ++delivered;
      }
      if (delivered > 0) return delivered;
    }
  };
}

std::optional<Delivery> Core::HandleDatagram(MeshSocket& sock, std::span<uint8_t> buf,
                                             size_t size, const AddrPort& source) {
  const std::span<uint8_t> d = buf.first(std::min(size, buf.size()));
  switch (Classify(d, source, cfg.relay_addr)) {
    case DatagramKind::kIgnored:
      return std::nullopt;
    case DatagramKind::kRelayAck:
      RecordRelayAck(d);
      return std::nullopt;
    case DatagramKind::kRelayData: {
      // Read before the memmove below overwrites the header.
      const uint32_t from = relay::ReadDataHeader(d)->node_id;
      {
        std::lock_guard lock(mu);
        if (auto it = peers.find(from); it != peers.end()) it->second.last_relay = clock.Mono();
      }
      const size_t n = d.size() - relay::kDataHeaderSize;
      // The caller takes the payload from the front of the buffer. The two ranges can overlap,
      // hence memmove.
      std::memmove(d.data(), d.data() + relay::kDataHeaderSize, n);
      return Delivery{n, from};
    }
    case DatagramKind::kSTUN: {
      bool from_server = false;
      {
        std::lock_guard lock(mu);
        from_server = std::ranges::find(stun_addrs, source) != stun_addrs.end();
      }
      // Called outside the scope above because HandleSTUN locks mu itself.
      if (from_server) HandleSTUN(d);
      return std::nullopt;
    }
    case DatagramKind::kProbe:
      HandlePunch(sock, d, source);
      return std::nullopt;
    case DatagramKind::kWireGuard: {
      std::lock_guard lock(mu);
      auto id = AttributeLocked(source);
      if (!id) return std::nullopt;
      // After a match by IP alone this makes the new port the best path and indexes it, so the
      // next datagram from there matches exactly.
      MarkDirectLocked(source, *id);
      return Delivery{d.size(), *id};
    }
  }
  return std::nullopt;
}

// The caller holds mu. An unknown port on a known IP still counts if one node alone has that IP;
// with two nodes behind one NAT the sender is ambiguous and stays unattributed.
std::optional<uint32_t> Core::AttributeLocked(const AddrPort& source) const {
  if (auto it = by_addr.find(source); it != by_addr.end()) return it->second;
  if (auto it = by_ip.find(source.Addr()); it != by_ip.end() && it->second.size() == 1) {
    return it->second.front();
  }
  return std::nullopt;
}

}  // namespace tarn::magic
