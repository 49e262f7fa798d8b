// The front that lets the stack terminate flows from peers to any destination (network
// sharing). The stack itself accepts only packets for its own address, so each new flow is
// mapped to one local listener and back: on the way in the flow's destination becomes the
// front's address and its peer port a port of the flow's own, on the way out the reverse, with
// every checksum fixed. A new TCP flow's SYN is held until the handler decides: Accept lets it
// through and completes the handshake, Reset (or dropping the request) answers the peer with a
// reset, and so does a failed Accept once the request is reset or dropped. Only IPv4 TCP and
// UDP are forwarded; fragments and other protocols are dropped.
//
// Thread-safety: every member may be called from any thread. The handlers are called from
// Inject's thread and must not block; notify is called whenever a packet waits in Outbound(),
// perhaps with the stack's core lock held, so it must not call into the stack.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "internal/base/context.h"
#include "internal/base/encoding.h"
#include "internal/base/error.h"
#include "internal/netstack/packet_queue.h"
#include "internal/netstack/stream.h"
#include "internal/netstack/udp_conn.h"
#include "internal/net/ip_addr.h"

namespace tarn::netstack {

class TCPRequest;
class UDPRequest;

class Forwarder {
 public:
  struct Options {
    int mtu = 1280;
    // Packets the stack may queue for the peers; more are dropped.
    size_t queue_capacity = 1024;
    // TCP flows whose SYN is held or whose handshake is under way; further SYNs are dropped.
    size_t max_pending = 2048;
    std::function<void(std::shared_ptr<TCPRequest>)> on_tcp;
    std::function<void(std::shared_ptr<UDPRequest>)> on_udp;
    std::function<void()> notify;
  };
  struct State;

  // The error of the interface's creation (ErrInvalidArgument for a bad MTU).
  static base::Result<std::shared_ptr<Forwarder>> Create(Options options);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // An IPv4 packet from a peer, for any destination.
  void Inject(base::ByteView packet);
  // What the stack sends back to the peers, already translated.
  PacketQueue& Outbound();
  // Ends every flow and refuses new ones. Idempotent.
  void Close();

 private:
  explicit Forwarder(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// A new TCP flow waiting for the handler's decision.
class TCPRequest {
 public:
  struct State;
  explicit TCPRequest(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // Resets an undecided request, or one whose Accept failed.
  ~TCPRequest();
  TCPRequest(const TCPRequest&) = delete;
  TCPRequest& operator=(const TCPRequest&) = delete;

  // The peer's address and port.
  const net::AddrPort& Source() const;
  // The address and port the peer wanted to reach.
  const net::AddrPort& Destination() const;
  // Lets the held SYN through and waits until the peer has completed the handshake. When the
  // context ends first, the peer's connection is reset. Fails at once when the peer's side
  // ends first (a reset from the peer, or the stack dropping its SYN).
  base::Result<std::shared_ptr<Stream>> Accept(const base::Context& ctx);
  // Refuses an undecided flow, or ends what is left of one whose Accept failed: the peer gets
  // a reset, unless it reset the flow itself. Does nothing after a successful Accept.
  void Reset();

 private:
  std::shared_ptr<State> state_;
};

// A new UDP flow (its first datagrams are held until Accept).
class UDPRequest {
 public:
  struct State;
  explicit UDPRequest(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // An undecided request forgets the flow and its datagrams.
  ~UDPRequest();
  UDPRequest(const UDPRequest&) = delete;
  UDPRequest& operator=(const UDPRequest&) = delete;

  const net::AddrPort& Source() const;
  const net::AddrPort& Destination() const;
  // The flow's endpoint: it reads what the peer sends, and what it writes reaches the peer as
  // if from Destination(). Closing it ends the flow; the peer's next datagram starts a new one.
  base::Result<std::shared_ptr<UDPConn>> Accept();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarn::netstack
