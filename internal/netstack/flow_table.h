// The translation table of the forwarder's front: each flow from a peer (its address and port
// to the destination it wanted) has its own port on the stack's side, so that the stack sees
// it as a connection from the peer's address and that port to the front's one listener.
// Package-internal; not locked itself (the forwarder's flows_mu guards it).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/net/ip_addr.h"

namespace tarn::netstack::detail {

struct Flow {
  enum class Phase {
    kHeld,  // waiting for the handler's decision; its first packets are held
    kOpen,  // handed to the stack
  };
  // Told apart from a later flow that takes the same ports.
  uint64_t id = 0;
  net::AddrPort peer;
  net::AddrPort destination;
  uint16_t stack_port = 0;
  Phase phase = Phase::kHeld;
  std::vector<base::Bytes> held;
  // The handler's request, while one waits on this flow.
  std::weak_ptr<void> request;

  net::AddrPort StackSide() const { return {peer.Addr(), stack_port}; }
};

class FlowTable {
 public:
  Flow* FindByPeer(const net::AddrPort& peer, const net::AddrPort& destination);
  Flow* FindByStack(const net::AddrPort& stack_side);
  // A new flow with a free stack port (the peer's own port when it is free); null when the
  // peer has no free port left.
  Flow* Add(const net::AddrPort& peer, const net::AddrPort& destination);
  void Remove(const Flow* flow);
  // Forgets the flow for the peer's side only: a new flow may take the peer's address and
  // port, while the old one keeps its stack port until it is removed.
  void Unlink(const Flow* flow);
  // Removes every flow for which drop() is true.
  void RemoveIf(const std::function<bool(Flow&)>& drop);
  void Clear();
  size_t Size() const { return by_stack_.size(); }

  // A number for an IPv4 address and port.
  static uint64_t Pack(const net::AddrPort& a);

 private:
  struct PeerKey {
    uint64_t peer;
    uint64_t destination;
    bool operator==(const PeerKey&) const = default;
  };
  struct PeerKeyHash {
    size_t operator()(const PeerKey& k) const {
      return std::hash<uint64_t>()(k.peer * 31 ^ k.destination);
    }
  };
  static PeerKey KeyOf(const net::AddrPort& peer, const net::AddrPort& destination) {
    return {Pack(peer), Pack(destination)};
  }
  bool StackPortFree(const net::Addr& peer, uint16_t port) const;

  std::unordered_map<PeerKey, std::shared_ptr<Flow>, PeerKeyHash> by_peer_;
  std::unordered_map<uint64_t, std::shared_ptr<Flow>> by_stack_;
  uint16_t next_port_ = 1024;
  uint64_t next_id_ = 1;
};

}  // namespace tarn::netstack::detail
