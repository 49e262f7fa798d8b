/*
 * Indexes each flow twice, by its peer and destination and by the peer address with the port used
 * on the stack's side, so packets of either direction find it. Both maps share ownership of the
 * same Flow, and the pointers handed out last only while something still owns it. Nothing here
 * locks, so calls must not overlap.
 */
#include "internal/netstack/flow_table.h"

namespace tarn::netstack::detail {

uint64_t FlowTable::Pack(const net::AddrPort& a) {
  uint64_t v = 0;
  for (uint8_t b : a.Addr().Bytes()) v = v << 8 | b;
  return v << 16 | a.Port();
}

Flow* FlowTable::FindByPeer(const net::AddrPort& peer,
                            const net::AddrPort& destination) {
  auto it = by_peer_.find(KeyOf(peer, destination));
  return it == by_peer_.end() ? nullptr : it->second.get();
}

Flow* FlowTable::FindByStack(const net::AddrPort& stack_side) {
  auto it = by_stack_.find(Pack(stack_side));
  return it == by_stack_.end() ? nullptr : it->second.get();
}

bool FlowTable::StackPortFree(const net::Addr& peer, uint16_t port) const {
  return port != 0 && !by_stack_.contains(Pack({peer, port}));
}

Flow* FlowTable::Add(const net::AddrPort& peer, const net::AddrPort& destination) {
  uint16_t port = peer.Port();
  if (!StackPortFree(peer.Addr(), port)) {
    port = 0;
    for (int tries = 0; tries < 65536 - 1024; ++tries) {
      const uint16_t candidate = next_port_;
      next_port_ = next_port_ == 65535 ? 1024 : uint16_t(next_port_ + 1);
      if (StackPortFree(peer.Addr(), candidate)) {
        port = candidate;
        break;
      }
    }
    if (port == 0) return nullptr;
  }
  auto flow = std::make_shared<Flow>();
  flow->id = next_id_++;
  flow->peer = peer;
  flow->destination = destination;
  flow->stack_port = port;
  by_peer_[KeyOf(peer, destination)] = flow;
  by_stack_[Pack(flow->StackSide())] = flow;
  return flow.get();
}

void FlowTable::Unlink(const Flow* flow) {
  auto it = by_peer_.find(KeyOf(flow->peer, flow->destination));
  // Add may have given this pair to a newer flow, whose entry must stay.
  if (it != by_peer_.end() && it->second.get() == flow) by_peer_.erase(it);
}

void FlowTable::Remove(const Flow* flow) {
  Unlink(flow);
  // Comes last: this entry can be the flow's last owner, and both keys are read from the flow.
  by_stack_.erase(Pack(flow->StackSide()));
}

// `drop` must not change the table, since the walk's iterator is live while it runs.
void FlowTable::RemoveIf(const std::function<bool(Flow&)>& drop) {
  for (auto it = by_stack_.begin(); it != by_stack_.end();) {
    if (!drop(*it->second)) {
      ++it;
      continue;
    }
    Unlink(it->second.get());
    it = by_stack_.erase(it);
  }
}

void FlowTable::Clear() {
  by_peer_.clear();
  by_stack_.clear();
}

}  // namespace tarn::netstack::detail
