// The relay: nodes register with a hello that carries their node id and relay token, which
// is checked against the node's registration in the store; the relay answers with the
// address it saw the hello come from. A data frame from a registered node to another one is
// forwarded to the address of the destination's last hello, with the sender's id, which the
// relay takes from the sender's registration and never from the frame. Frames from or for
// nodes without a live registration are dropped. A registration lives for two minutes after
// each hello. Handle runs on the server's threads; the table has its own lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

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
    base::Time seen;
  };
  struct AddrHash {
    size_t operator()(const AddrPort& ap) const;
  };

  void HandleHello(UdpService& svc, const UdpDatagram& d);
  void Forward(UdpService& svc, UdpDatagram& d);
  bool TokenValid(uint32_t node_id, const relay::Token& token) const;
  bool Live(const Registration& r, base::Time now) const;

  ControlStore& store_;
  base::Clock& clock_;
  base::LogFn log_;
  std::mutex mu_;
  std::unordered_map<uint32_t, Registration> by_id_;
  std::unordered_map<AddrPort, uint32_t, AddrHash> by_addr_;
};

}  // namespace tarn::controlserver
