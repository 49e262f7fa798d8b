/*
 * Passes packets between peers and the stack's front by rewriting addresses, and sets up and ends
 * the state that does it. Inject sends whole IPv4 packets to the TCP or UDP side by protocol.
 * TranslateIn makes the copy the stack sees, and OnStackOutput turns the stack's answers back
 * before Push queues them. Both directions meet in the flow tables, under flows_mu.
 */
#include "internal/netstack/forwarder.h"

#include "internal/netstack/errors.h"
#include "internal/netstack/forwarder_state.h"
#include "internal/netstack/front_addresses.h"
#include "internal/netstack/stack.h"

namespace tarn::netstack {

using detail::CoreLock;
using detail::Flow;
using detail::PacketBuffer;

void Forwarder::State::Inject(base::ByteView packet) {
  auto ip = ParseIPv4(packet);
  // A source equal to the front's address is dropped too: translated, the packet would run from
  // the front to itself.
  if (!ip || ip->IsFragment() || ip->src == front) return;
  if (ip->protocol == kProtoTCP) InjectTCP(packet, *ip);
  if (ip->protocol == kProtoUDP) InjectUDP(packet, *ip);
}

std::optional<PacketBuffer> Forwarder::State::TranslateIn(base::ByteView packet,
                                                          const IPv4Header& ip,
                                                          const Flow& flow) const {
  PacketBuffer buf(packet.first(ip.total_len));
  if (!buf) return std::nullopt;
  RewriteIPv4(buf.Bytes(), ip, flow.StackSide(), {front, kFrontPort});
  return buf;
}

void Forwarder::State::Push(base::Bytes packet) {
  if (outbound.TryPush(std::move(packet)) && options.notify) options.notify();
}

// The way back: the stack's answer goes to the flow's peer as if from its destination.
void Forwarder::State::OnStackOutput(base::Bytes packet) {
  auto ip = ParseIPv4(packet);
  if (!ip || ip->src != front) return;
  net::AddrPort src, dst;
  {
    std::lock_guard lock(flows_mu);
    // Later fragments carry no ports, so only addresses are known here; a fragment whose first one
    // was not remembered is dropped.
    if (ip->fragment_offset != 0) {
      auto source = fragments.Of(ip->dst, ip->id, !ip->more_fragments);
      if (!source) return;
      src = {*source, 0};
      dst = {ip->dst, 0};
    } else {
      auto ports = ParsePorts(packet, *ip);
      if (!ports || ports->src != kFrontPort) return;
      const Flow* flow =
          (ip->protocol == kProtoTCP ? tcp : udp).FindByStack({ip->dst, ports->dst});
      if (flow == nullptr) return;
      src = flow->destination;
      dst = flow->peer;
      if (ip->more_fragments) fragments.Remember(ip->dst, ip->id, src.Addr());
    }
  }
  RewriteIPv4(packet, *ip, src, dst);
  Push(std::move(packet));
}

// flows_mu is released before the core lock is taken, as the lock order demands. A second call
// returns at once, even while the first is still closing.
void Forwarder::State::Close() {
  {
    std::lock_guard lock(flows_mu);
    if (closed) return;
    closed = true;
  }
  {
    CoreLock core;
    StopTCPLocked();
  }
  iface->Close();
  EndTCPFlows();
  {
    std::lock_guard lock(flows_mu);
    udp.Clear();
    fragments.Clear();
  }
  outbound.Close();
}

base::Result<std::shared_ptr<Forwarder>> Forwarder::Create(Options options) {
  auto state = std::make_shared<State>(std::move(options));
  State* raw = state.get();
  // The callback holds a raw pointer, since a shared one would let the state, through its
  // interface, own itself.
  auto iface = detail::CreateFrontInterface(
      state->options.mtu, [raw](base::Bytes p) { raw->OnStackOutput(std::move(p)); });
  if (!iface) return base::Fail(iface.error());
  state->iface = std::move(*iface);
  state->front = state->iface->Address();
  std::shared_ptr<Forwarder> forwarder(new Forwarder(state));
  // Declared after forwarder, so a failed listen releases the core lock before the destructor's
  // Close takes it again.
  CoreLock core;
  if (auto r = state->ListenLocked(); !r) return base::Fail(r.error());
  return forwarder;
}

Forwarder::~Forwarder() { Close(); }
void Forwarder::Inject(base::ByteView packet) { state_->Inject(packet); }
PacketQueue& Forwarder::Outbound() { return state_->outbound; }
void Forwarder::Close() { state_->Close(); }

}  // namespace tarn::netstack
