// The relay: nodes register with a hello that carries their node id and relay token, which
// is checked against the node's registration in the store; the relay answers every good hello
// with the address it saw it come from. A data frame from a registered node is forwarded to
// the address of the destination's registration, with the sender's id, which the relay takes
// from the sender's registration and never from the frame, and only between two nodes that
// the map shows each other (ControlState::Linked). Frames from or for nodes without a live
// registration are dropped. A registration lives for two minutes after each hello.
//
// A hello's bytes never change, so anyone who saw one can send it again from elsewhere. A
// hello from a new address therefore moves a node's registration only when its current
// address has gone quiet (nothing heard from it for 45 s, more than two hellos), or when the node itself
// named the new address among its endpoints in its last map request, which only the node can
// send. Until then the new address holds a claim: its frames are not forwarded, but a claim
// whose node names its address, or whose node's old address has gone quiet, takes over with
// the next frame or hello from it.
//
// Handle runs on the server's threads; the tables have their own lock, never held while the
// store is read.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/log.h"
#include "internal/relay/frames.h"
#include "tools/control/control_store.h"
#include "tools/control/udp_service.h"

namespace tarn::controlserver {

class RelayServer {
 public:
  RelayServer(ControlStore& store, base::Clock& clock, base::LogFn log);

  // One datagram that reached the relay's socket.
  void Handle(UdpService& svc, UdpDatagram& d);

 private:
  struct Registration {
    AddrPort addr;   // where the node's hello came from
    AddrPort local;  // the relay's address it was sent to: forwarded frames leave from there
    base::Time seen;   // the last hello from addr
    base::Time heard;  // the last frame of any kind from addr
  };
  // A good hello from an address other than its node's registered one.
  struct Claim {
    uint32_t node_id = 0;
    AddrPort local;
    base::Time seen;     // its last hello
    base::Time checked;  // when the store was last asked whether it may take over
  };
  // Whether two nodes may send each other frames, as the store said at `checked`.
  struct Link {
    bool linked = false;
    base::Time checked;
  };
  struct AddrHash {
    size_t operator()(const AddrPort& ap) const;
  };
  // What the store says of a hello's node and its address.
  struct HelloCheck {
    bool valid = false;     // the token is the node's and its account is open
    bool reported = false;  // the node named the hello's address in its last map request
  };

  void HandleHello(UdpService& svc, const UdpDatagram& d);
  void Forward(UdpService& svc, UdpDatagram& d);
  HelloCheck CheckHello(uint32_t node_id, const relay::Token& token, const AddrPort& from) const;
  bool Reported(uint32_t node_id, const AddrPort& from) const;
  bool Linked(uint32_t a, uint32_t b, base::Time now);
  bool Live(const Registration& r, base::Time now) const;
  // The registered node that sent from the address, marked as heard; 0 for none.
  uint32_t SenderLocked(const AddrPort& from, base::Time now);
  // Whether a frame or hello from `from` may register the node there now; `reported`: the
  // node named that address.
  bool MayTakeOverLocked(uint32_t node_id, const AddrPort& from, base::Time now,
                         bool reported) const;
  // Registers the node at the address, in place of where it was; whether it moved.
  bool RegisterLocked(uint32_t node_id, const AddrPort& from, const AddrPort& local,
                      base::Time now);
  void ClaimLocked(uint32_t node_id, const AddrPort& from, const AddrPort& local, base::Time now);

  ControlStore& store_;
  base::Clock& clock_;
  base::LogFn log_;
  std::mutex mu_;
  std::unordered_map<uint32_t, Registration> by_id_;
  std::unordered_map<AddrPort, uint32_t, AddrHash> by_addr_;
  std::unordered_map<AddrPort, Claim, AddrHash> claims_;
  std::map<std::pair<uint32_t, uint32_t>, Link> links_;  // by (lower id, higher id)
};

}  // namespace tarn::controlserver
