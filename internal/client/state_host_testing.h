// A FeatureHost for the features' tests: a State in memory (none: not logged in), the
// system's sockets for the mesh, and a count of sync wakes. Test-only.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>

#include "internal/client/feature.h"

namespace tarn::client::testing {

inline constexpr std::string_view kNotLoggedIn = "not logged in";

class StateHost : public FeatureHost {
 public:
  explicit StateHost(std::optional<State> initial) : st_(std::move(initial)) {}

  // Hands out a copy made under the lock, so a caller's edits reach the stored State only through
  // ChangeState.
  std::optional<State> CurrentState() override {
    std::lock_guard lock(mu_);
    return st_;
  }
  // Runs `change` in place with mu_ held, so the callback must not call CurrentState, ChangeState
  // or LogOut on this host: std::mutex is not recursive. Without a State the callback does not run
  // and the error is kNotLoggedIn.
  base::Result<void> ChangeState(const std::function<void(State&)>& change) override {
    std::lock_guard lock(mu_);
    if (!st_) return base::Fail(base::Error(std::string(kNotLoggedIn)));
    change(*st_);
    return {};
  }
  void LogOut() {
    std::lock_guard lock(mu_);
    st_.reset();
  }
  std::optional<control::Client> ControlClient() override { return std::nullopt; }
  base::Result<MeshConn> TarnDial(const base::Context& ctx, std::string_view ip,
                                  uint16_t port) override {
    return DialSystemTCP(ctx, ip, port, kMeshDialLimit);
  }
  base::Result<std::shared_ptr<MeshListener>> TarnListen(std::string_view ip,
                                                         uint16_t port) override {
    return ListenSystemTCP(ip, port);
  }
  void WakeSync() override { ++wakes; }
  base::Result<void> ReapplyPeers() override { return {}; }
  void AddLocalAPIRoutes(Router&) override {}

  // Atomic because WakeSync counts without taking mu_, so a test can read it while other threads
  // wake.
  std::atomic<int> wakes = 0;

 private:
  std::mutex mu_;
  std::optional<State> st_;
};

}  // namespace tarn::client::testing
