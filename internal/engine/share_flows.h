// The flows that network sharing carries: for each new TCP flow an outside connection, then the
// bytes copied both ways; for each new UDP flow an outside socket with idle times. Internal to
// the shared adapter. The tasks of the flows hold this object; its context ends them all.
#pragma once

#include <atomic>
#include <memory>

#include "internal/base/context.h"
#include "internal/engine/outside.h"
#include "internal/engine/shared_tun.h"
#include "internal/netstack/forwarder.h"

namespace tarn::engine {

struct SharedTUN::Flows : std::enable_shared_from_this<SharedTUN::Flows> {
  explicit Flows(SharedTUNOptions o, std::pair<base::Context, base::CancelFn> life =
                                         base::WithCancel(base::Context::Background()));
  ~Flows();

  // Called by the stack's front for each new flow; they return at once.
  void HandleTCP(std::shared_ptr<netstack::TCPRequest> request);
  void HandleUDP(std::shared_ptr<netstack::UDPRequest> request);
  void End() { cancel(); }
  // Copies both ways until both directions have ended, then closes both connections.
  void PipeTCP(std::shared_ptr<netstack::Stream> in, std::shared_ptr<OutsideConn> out);

  const SharedTUNOptions options;
  base::Clock& clock;
  base::Context ctx;
  base::CancelFn cancel;
  std::atomic<int64_t> open{0}, total{0};
  std::atomic<uint64_t> rx{0}, tx{0};
};

}  // namespace tarn::engine
