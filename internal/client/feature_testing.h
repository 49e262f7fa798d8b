// Test-only hosts for a feature tested on its own:
//  - BareHost: no State, no control server and no mesh;
//  - StateHost: a State in memory (none: not logged in), the system's sockets for the mesh
//    and a count of sync wakes.
// A test overrides what else its feature needs of the daemon.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "internal/client/feature.h"
#include "internal/client/mesh_net.h"

namespace tarn::client::testing {

inline constexpr std::string_view kNotLoggedIn = "not logged in";

class BareHost : public FeatureHost {
 public:
  std::optional<State> CurrentState() override { return std::nullopt; }
  base::Result<void> ChangeState(const std::function<void(State&)>&) override {
    return base::Fail(base::Error("no State here"));
  }
  std::optional<control::Client> ControlClient() override { return std::nullopt; }
  base::Result<MeshConn> TarnDial(const base::Context&, std::string_view, uint16_t) override {
    return base::Fail(base::Error("no mesh here"));
  }
  base::Result<std::shared_ptr<MeshListener>> TarnListen(std::string_view, uint16_t) override {
    return base::Fail(base::Error("no mesh here"));
  }
  void WakeSync() override {}
  base::Result<void> ReapplyPeers() override { return {}; }
  void AddLocalAPIRoutes(Router&) override {}
};

class StateHost : public BareHost {
 public:
  explicit StateHost(std::optional<State> initial = std::nullopt) : st_(std::move(initial)) {}

  void Set(std::optional<State> st) {
    std::lock_guard lock(mu_);
    st_ = std::move(st);
  }
  void LogOut() { Set(std::nullopt); }

  std::optional<State> CurrentState() override {
    std::lock_guard lock(mu_);
    return st_;
  }
  base::Result<void> ChangeState(const std::function<void(State&)>& change) override {
    std::lock_guard lock(mu_);
    if (!st_) return base::Fail(base::Error(std::string(kNotLoggedIn)));
    change(*st_);
    return {};
  }
  base::Result<MeshConn> TarnDial(const base::Context& ctx, std::string_view ip,
                                  uint16_t port) override {
    return DialSystemTCP(ctx, ip, port, kMeshDialLimit);
  }
  base::Result<std::shared_ptr<MeshListener>> TarnListen(std::string_view ip,
                                                         uint16_t port) override {
    return ListenSystemTCP(ip, port);
  }
  void WakeSync() override { ++wakes; }

  std::atomic<int> wakes = 0;

 private:
  std::mutex mu_;
  std::optional<State> st_;
};

}  // namespace tarn::client::testing
