// How a feature of the daemon is built and what it may use of the daemon. A feature (the local
// API, backup, updates, antivirus, file sharing, the internet address, via, public servers,
// remote desktop, shared programs) is an object of its own that owns its tasks and its state
// and reaches the daemon only through the FeatureEnv it was built from. The daemon starts the
// features in the order of their list (features.h), stops them in reverse and joins them, and
// calls each at the points of its life that concern it.
//
// Thread-safety: FeatureHost may be called from any task, with no lock of the daemon's held
// (its calls take the state lock themselves). A feature's own members are called from the
// daemon's tasks as each interface says and must guard their state with their own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/client/config.h"
#include "internal/client/mesh_net.h"
#include "internal/client/state.h"
#include "internal/control/client.h"
#include "internal/net/ip_addr.h"

namespace tarn::netcfg {
class Netsh;
}

namespace tarn::client {

class ApiRoutes;
class Router;
struct Mesh;

// What a feature may use of the daemon. Implemented by the daemon; lives as long as it.
class FeatureHost {
 public:
  virtual ~FeatureHost() = default;

  // A copy of the current State; none while the PC has no identity.
  virtual std::optional<State> CurrentState() = 0;
  // Runs `change` on the current State under the state lock and saves the whole State there.
  // ErrNotLoggedIn without a State; otherwise the save's result (the change stays in memory).
  virtual base::Result<void> ChangeState(const std::function<void(State&)>& change) = 0;
  // The control-server client of the current State; none while the PC has no identity.
  virtual std::optional<control::Client> ControlClient() = 0;

  // TCP to and on mesh addresses (through the user-space stack in user-space mode).
  virtual base::Result<MeshConn> TarnDial(const base::Context& ctx, std::string_view ip,
                                          uint16_t port) = 0;
  virtual base::Result<std::shared_ptr<MeshListener>> TarnListen(std::string_view ip,
                                                                 uint16_t port) = 0;

  // Asks for a sync at once; never blocks, and wakes given meanwhile collapse into one.
  virtual void WakeSync() = 0;
  // Applies the current peers to the mesh again, as after a change of guests or via; the
  // engine's error. Does nothing while the mesh is down.
  virtual base::Result<void> ReapplyPeers() = 0;

  // The network's own life, for the features that switch routes (via, public servers). The
  // daemon overrides all three; a host without a network (a test's) keeps these.
  // The running mesh; none while it is down.
  virtual std::shared_ptr<const Mesh> RunningMesh() { return nullptr; }
  // Runs `fn` holding the lifecycle lock, serialised with Up, Down, Login and Logout.
  virtual base::Result<void> WithLifecycle(const std::function<base::Result<void>()>& fn) {
    return fn();
  }
  // Brings the whole network up as Up does; only inside WithLifecycle.
  virtual base::Result<void> UpLocked() { return base::Fail(base::Error("no network here")); }

  // Fills the local API's route table: the daemon's own routes and each feature's (through
  // Feature::AddRoutes), in the table's order. For the local API feature, at its Start.
  virtual void AddLocalAPIRoutes(Router& router) = 0;
};

// Everything a feature is built from.
struct FeatureEnv {
  FeatureHost& host;
  // The daemon's settings: the log function, the Clock, the state folder, the hooks.
  const Config& config;
  // Carries out adapter settings; null when the system's networking is left alone.
  netcfg::Netsh* netsh = nullptr;
};

// The life of every feature: started once with the daemon, stopped once with it.
class Feature {
 public:
  virtual ~Feature() = default;
  // Called once by Daemon::Start, in list order, with the daemon's context: starts the
  // feature's own tasks. The context ends when the daemon stops.
  virtual void Start(const base::Context& ctx) { (void)ctx; }
  // Called once by Daemon::Stop after the mesh is down, in reverse list order (also when
  // Start never ran): returns once every task the feature started has ended.
  virtual void Stop() {}
  // Adds the feature's routes to the local API (local_api_routes.h), before it serves; a
  // feature this build lacks adds them answering that it is missing.
  virtual void AddRoutes(ApiRoutes& routes) { (void)routes; }
};

// A service on the node's own mesh address (the backup store on TCP 41822, remote desktop on
// TCP 41823, the shared programs on their ports), running while the mesh is up. Bring-up and
// tear-down call these with no lock of the daemon's held but the lifecycle lock, or from the
// sync loop's re-registration.
class MeshService {
 public:
  virtual ~MeshService() = default;
  // The mesh came up with this State on this mesh address: start listening there. Never
  // fails for its caller: a service that cannot listen retries or reports on its own.
  virtual void StartServing(const State& st, const net::Addr& mesh_ip) = 0;
  // The mesh goes down: stop listening and return once the listener's tasks have ended;
  // harmless when nothing runs.
  virtual void StopServing() = 0;
};

}  // namespace tarn::client
