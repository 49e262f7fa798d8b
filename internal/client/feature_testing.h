// Test-only: a host for a feature tested on its own, with no State, no control server and no
// mesh. A test overrides what its feature needs of the daemon.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/client/feature.h"

namespace tarn::client::testing {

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

}  // namespace tarn::client::testing
