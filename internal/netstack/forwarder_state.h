// The state behind a Forwarder, shared by its parts: forwarder.cpp (the way in, the way back
// out and closing), tcp_front.cpp (TCP flows and their requests) and udp_front.cpp (UDP
// flows). Package-internal; includes lwIP.
//
// Locks, in this order: the core lock (a name ending in Locked is called with it held, as
// everywhere in this package), then flows_mu, then a TCP request's own mu. Nothing holds
// flows_mu while it hands a packet to the stack, since the stack answers within the same call
// (OnStackOutput, OnAccept) and those take flows_mu.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

extern "C" {
#include "lwip/tcp.h"
}

#include "internal/netstack/flow_table.h"
#include "internal/netstack/forwarder.h"
#include "internal/netstack/fragment_sources.h"
#include "internal/netstack/interface.h"
#include "internal/netstack/ipv4.h"
#include "internal/netstack/lwip_glue.h"

namespace tarn::netstack {

// The port of the front's listener and of every UDP flow's endpoint on the stack's side.
inline constexpr uint16_t kFrontPort = 1;

struct Forwarder::State : std::enable_shared_from_this<Forwarder::State> {
  explicit State(Options o) : options(std::move(o)), outbound(options.queue_capacity) {}

  const Options options;
  std::shared_ptr<Interface> iface;
  net::Addr front;
  PacketQueue outbound;
  tcp_pcb* listener = nullptr;  // core lock

  std::mutex flows_mu;
  bool closed = false;                  // flows_mu
  detail::FlowTable tcp, udp;           // flows_mu
  detail::FragmentSources fragments;    // flows_mu
  // TCP flows whose SYN is held or whose handshake is under way; changed under flows_mu
  // when it grows, at any time when it shrinks.
  std::atomic<size_t> pending = 0;

  // forwarder.cpp
  void Inject(base::ByteView packet);
  void OnStackOutput(base::Bytes packet);
  // Queues a packet for the peers and tells the adapter; dropped when the queue is full.
  void Push(base::Bytes packet);
  // The packet of a flow as the stack must see it: from the flow's stack side to the front.
  std::optional<detail::PacketBuffer> TranslateIn(base::ByteView packet, const IPv4Header& ip,
                                                  const detail::Flow& flow) const;
  void Close();

  // tcp_front.cpp
  base::Result<void> ListenLocked();
  void InjectTCP(base::ByteView packet, const IPv4Header& ip);
  // On closing: stops the front's listener and the sweep, before the interface closes...
  void StopTCPLocked();
  // ...and after it closed, ends every TCP request still waiting and forgets the flows.
  void EndTCPFlows();
  // lwIP's connection for a flow's stack side, unless it is waiting out TIME-WAIT.
  tcp_pcb* ConnectionLocked(const net::AddrPort& stack_side) const;
  static err_t OnAccept(void* arg, tcp_pcb* pcb, err_t err);
  // Every kSweepMs: forgets the TCP flows whose connection lwIP has finished with.
  static void Sweep(void* arg);
  void SweepLocked();

  // udp_front.cpp
  void InjectUDP(base::ByteView packet, const IPv4Header& ip);
};

// Keeps a packet of a flow that waits for its handler.
inline void Hold(detail::Flow& flow, base::ByteView packet, const IPv4Header& ip) {
  flow.held.emplace_back(packet.begin(), packet.begin() + ptrdiff_t(ip.total_len));
}

// What the request of every new flow knows, TCP or UDP.
struct RequestBasics {
  std::shared_ptr<Forwarder::State> fwd;
  net::AddrPort source, destination, stack_side;
  // Tells the request's flow apart from a later one on the same stack side.
  uint64_t flow_id = 0;
};

// A request for a new flow, which the flow refers to while the request waits.
template <class Request>
std::shared_ptr<Request> NewRequest(std::shared_ptr<Forwarder::State> fwd, detail::Flow& flow) {
  auto state = std::make_shared<typename Request::State>();
  state->fwd = std::move(fwd);
  state->source = flow.peer;
  state->destination = flow.destination;
  state->stack_side = flow.StackSide();
  state->flow_id = flow.id;
  flow.request = state;
  return std::make_shared<Request>(std::move(state));
}

}  // namespace tarn::netstack
