// Sending: to the fresh direct path alone, or else to every candidate, the stale direct path
// and the relay at once, so the first path that answers becomes the direct one.
#include "internal/magic/core.h"
#include "internal/magic/endpoint.h"

namespace tarn::magic {

base::Result<void> Bind::Send(std::span<const std::span<const uint8_t>> packets,
                              const wireguard::EndpointPtr& endpoint) {
  const auto* ep = dynamic_cast<const Endpoint*>(endpoint.get());
  if (ep == nullptr) return base::Fail(base::Error(wireguard::ErrWrongEndpointType));
  const uint32_t id = ep->NodeID();

  std::shared_ptr<MeshSocket> sock;
  bool direct = false;
  boost::container::small_vector<AddrPort, 8> targets;
  {
    std::lock_guard lock(core_->mu);
    sock = core_->udp;
    if (auto it = core_->peers.find(id); it != core_->peers.end()) {
      const PeerState& p = it->second;
      if (p.DirectOK(core_->clock.Mono())) {
        direct = true;
        targets.push_back(p.best);
      } else {
        targets.assign(p.candidates.begin(), p.candidates.end());
        if (p.best.IsValid()) targets.push_back(p.best);
      }
    }
  }
  if (!sock) return base::Fail(base::Error(wireguard::ErrNetClosed));

  if (direct) return sock->WriteBatch(packets, targets[0]);
  std::array<uint8_t, relay::kDataHeaderSize> header;
  relay::PutDataHeader(header, relay::kTypeDataToRelay, id);
  for (const auto& packet : packets) {
    for (const AddrPort& to : targets) (void)sock->WriteTo(packet, to);
    if (core_->RelayEnabled() && packet.size() + header.size() <= relay::kMaxFrameSize) {
      // The header goes out in front of the packet without copying it.
      const std::span<const uint8_t> frame[] = {header, packet};
      (void)sock->WriteTo(frame, *core_->cfg.relay_addr);
    }
  }
  return {};
}

}  // namespace tarn::magic
