// The UDP part of the forwarder's front: a new flow's first datagrams are held while its
// request waits for the handler; Accept makes the flow's endpoint on the front and lets them
// through, and the endpoint's end forgets the flow.
#include "internal/netstack/errors.h"
#include "internal/netstack/forwarder_state.h"
#include "internal/netstack/stack.h"
#include "internal/netstack/udp_core.h"

namespace tarn::netstack {

using detail::CoreLock;
using detail::Flow;
using detail::PacketBuffer;

// Datagrams a new UDP flow holds until its handler decides.
constexpr size_t kHeldDatagrams = 16;

// Accept or the destructor, whichever comes first, sets decided; the other then leaves the flow
// alone.
struct UDPRequest::State : RequestBasics {
  bool decided = false;  // flows_mu
};

// Takes the core lock before flows_mu, the same order as Accept and the on_close hook. A datagram
// is dropped when its IP length leaves no room for the 8-byte UDP header, when the flow's hold is
// full, or when no flow can be added.
void Forwarder::State::InjectUDP(base::ByteView packet, const IPv4Header& ip) {
  auto ports = ParsePorts(packet, ip);
  if (!ports || ip.total_len < ip.header_len + 8) return;
  const net::AddrPort peer(ip.src, ports->src);
  const net::AddrPort destination(ip.dst, ports->dst);
  std::shared_ptr<UDPRequest> request;
  {
    CoreLock core;
    std::optional<PacketBuffer> in;
    {
      std::lock_guard lock(flows_mu);
      if (closed) return;
      Flow* flow = udp.FindByPeer(peer, destination);
      if (flow != nullptr && flow->phase == Flow::Phase::kOpen) {
        in = TranslateIn(packet, ip, *flow);
      } else if (flow != nullptr) {
        if (flow->held.size() < kHeldDatagrams) Hold(*flow, packet, ip);
      } else if (Flow* added = udp.Add(peer, destination)) {
        Hold(*added, packet, ip);
        request = NewRequest<UDPRequest>(shared_from_this(), *added);
      }
    }
    if (in) iface->InjectLocked(std::move(*in));
  }
  // Called with both locks released, since the handler may call Accept, which takes them. With no
  // handler set, the request dies here and its destructor removes the flow.
  if (request && options.on_udp) options.on_udp(std::move(request));
}

// Dropping an undecided request refuses it: the flow goes, and a later datagram from the same peer
// can start a new one.
UDPRequest::~UDPRequest() {
  State& st = *state_;
  std::lock_guard lock(st.fwd->flows_mu);
  if (st.decided) return;
  st.decided = true;
  if (Flow* flow = st.fwd->udp.FindByStack(st.stack_side)) st.fwd->udp.Remove(flow);
}

const net::AddrPort& UDPRequest::Source() const { return state_->source; }
const net::AddrPort& UDPRequest::Destination() const { return state_->destination; }

base::Result<std::shared_ptr<UDPConn>> UDPRequest::Accept() {
  State& st = *state_;
  Forwarder::State* fwd = st.fwd.get();
  // Held to the end, so InjectUDP cannot slip a newer datagram in between opening the flow and
  // delivering the held ones.
  CoreLock core;
  std::vector<PacketBuffer> held;
  uint64_t flow_id = 0;
  {
    std::lock_guard lock(fwd->flows_mu);
    if (st.decided) return base::Fail(base::Error("netstack: request decided already"));
    st.decided = true;
    Flow* flow = fwd->closed ? nullptr : fwd->udp.FindByStack(st.stack_side);
    if (flow == nullptr || flow->phase != Flow::Phase::kHeld) {
      return base::Fail(base::Error(ErrClosed));
    }
    flow->phase = Flow::Phase::kOpen;
    flow_id = flow->id;
    // Translated here, while flows_mu protects the flow, but injected only once the endpoint
    // exists to receive them.
    for (const auto& p : flow->held) {
      if (auto ip = ParseIPv4(p)) {
        if (auto buf = fwd->TranslateIn(p, *ip, *flow)) held.push_back(std::move(*buf));
      }
    }
    flow->held.clear();
  }
  UDPConn::Core::Options options;
  options.port = kFrontPort;
  options.remote = st.stack_side;
  // All accepted flows bind kFrontPort and differ only in their remote address; without sharing, a
  // second one would fail with ErrAddressInUse.
  options.share_port = true;
  options.on_close = [fwd, side = st.stack_side, flow_id] {
    std::lock_guard lock(fwd->flows_mu);
    // The id check spares a newer flow that has taken the same stack-side address.
    if (Flow* flow = fwd->udp.FindByStack(side); flow != nullptr && flow->id == flow_id) {
      fwd->udp.Remove(flow);
    }
  };
  auto conn = UDPConn::Core::OpenLocked(fwd->iface.get(), std::move(options));
  // A failed open never runs on_close, so the flow is removed here.
  if (!conn) {
    std::lock_guard lock(fwd->flows_mu);
    if (Flow* flow = fwd->udp.FindByStack(st.stack_side)) fwd->udp.Remove(flow);
    return base::Fail(conn.error());
  }
  for (auto& buf : held) fwd->iface->InjectLocked(std::move(buf));
  return std::make_shared<UDPConn>(std::move(*conn));
}

}  // namespace tarn::netstack
