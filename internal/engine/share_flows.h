// The flows that network sharing carries: for each new TCP flow an outside connection, then the
// bytes copied both ways; for each new UDP flow an outside socket with idle times. Internal to
// the shared adapter. The tasks of the flows hold this object; its context ends them all, and
// switching sharing off ends those that run then.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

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
  // The sharing switch. Off ends every flow forwarded until then (what a peer sends on them
  // is dropped from now on, and what the outside sends must not reach it either).
  void SetSharing(bool on);
  // The context of a flow starting now: it ends when sharing goes off or the flows end.
  base::Context Round();
  // Copies both ways until both directions have ended, then closes both connections.
  void PipeTCP(const base::Context& round, std::shared_ptr<netstack::Stream> in,
               std::shared_ptr<OutsideConn> out);

  const SharedTUNOptions options;
  base::Clock& clock;
  base::Context ctx;
  base::CancelFn cancel;
  std::atomic<bool> sharing{false};
  std::atomic<int64_t> open{0}, total{0};
  std::atomic<uint64_t> rx{0}, tx{0};

 private:
  std::mutex mu_;  // guards round_; taken when a flow starts and at the switch
  std::pair<base::Context, base::CancelFn> round_;
};

}  // namespace tarn::engine
