// Test-only: the daemon as remote desktop uses it, in memory: a State, the sessions, an optional
// control-server client, and mesh TCP on the loopback addresses.
//
// Thread-safety: every member under `mu`.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/client/daemon.h"
#include "internal/client/feature.h"
#include "internal/client/mesh_net.h"
#include "internal/client/state.h"
#include "internal/control/client.h"

namespace tarn::client::testing {

// Holds the host's data in plain members that a test sets and reads directly, taking `mu` when
// other threads may be running. Getters hand out copies, so a caller's copy does not follow later
// changes.
class RemoteTestHost : public FeatureHost {
 public:
  std::mutex mu;
  // Starts as an empty State; resetting it to nullopt makes ChangeState fail with ErrNotLoggedIn.
  std::optional<State> st = State{};
  std::vector<control::Session> sessions;
  // Counts the WakeSync calls; no sync runs, so a test changes `sessions` itself.
  int wakes = 0;
  std::optional<control::Client> control;  // none: a PC without an account

  std::optional<State> CurrentState() override {
    std::lock_guard lock(mu);
    return st;
  }
  base::Result<void> ChangeState(const std::function<void(State&)>& change) override {
    std::lock_guard lock(mu);
    if (!st) return base::Fail(base::Error(ErrNotLoggedIn));
    // Runs with `mu` held, so the callback must not call back into this host: the mutex is not
    // recursive.
    change(*st);
    return {};
  }
  std::optional<control::Client> ControlClient() override {
    std::lock_guard lock(mu);
    return control;
  }
  base::Result<MeshConn> TarnDial(const base::Context& ctx, std::string_view ip,
                                  uint16_t port) override {
    return DialSystemTCP(ctx, ip, port, std::chrono::seconds(5));
  }
  base::Result<std::shared_ptr<MeshListener>> TarnListen(std::string_view ip,
                                                         uint16_t) override {
    // The requested port is ignored: port 0 lets the system pick a free one, and ListenAddr tells
    // which.
    auto l = ListenSystemTCP(ip, 0);
    if (l) {
      std::lock_guard lock(mu);
      listen_addr = (*l)->Addr();
    }
    return l;
  }
  void WakeSync() override {
    std::lock_guard lock(mu);
    ++wakes;
  }
  base::Result<void> ReapplyPeers() override { return {}; }
  std::vector<control::Session> Sessions() override {
    std::lock_guard lock(mu);
    return sessions;
  }
  void ChangeSessions(const std::function<void(std::vector<control::Session>&)>& c) override {
    std::lock_guard lock(mu);
    c(sessions);
  }
  void AddLocalAPIRoutes(Router&) override {}

  // Empty until a TarnListen succeeds; a later success replaces the address.
  std::string ListenAddr() {
    std::lock_guard lock(mu);
    return listen_addr;
  }

 private:
  std::string listen_addr;
};

}  // namespace tarn::client::testing
