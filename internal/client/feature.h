// How a feature of the daemon is built, what it may use of the daemon, and what the daemon asks
// of each. A feature (the local API, backup, updates, antivirus, file sharing, the internet
// address, via, public servers, remote desktop, shared programs) is an object of its own, in a
// folder of its own, that owns its tasks and its state and reaches the daemon only through the
// FeatureEnv it was built from. The daemon starts the features in the order of their list
// (features.h), stops them in reverse and joins them, and calls each at the points of its life
// that its interface below names.
//
// Thread-safety: FeatureHost may be called from any task, with no lock of the daemon's held
// (its calls take the state lock themselves). A feature's own members are called from the
// daemon's tasks as each interface says and must guard their state with their own lock. The
// daemon calls a feature holding no lock but the lifecycle lock where a member says so (lock
// order: lifecycle lock, then the feature's own lock, then the state lock); never under the
// state lock. The views are called by Status from any task at any time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/client/config.h"
#include "internal/client/mesh_net.h"
#include "internal/client/state.h"
#include "internal/client/status.h"
#include "internal/control/antivirus.h"
#include "internal/control/client.h"
#include "internal/control/pin.h"
#include "internal/control/session.h"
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
  // A setting the user changes: as ChangeState, but the change takes effect only once it is
  // saved, so that a failed save, which the user is told of, leaves memory as the disk has it.
  // The default suits a host whose saves do not fail.
  virtual base::Result<void> ChangeSetting(const std::function<void(State&)>& change) {
    return ChangeState(change);
  }
  // The control-server client of the current State; none while the PC has no identity.
  virtual std::optional<control::Client> ControlClient() = 0;

  // TCP to and on mesh addresses (through the user-space stack in user-space mode).
  virtual base::Result<MeshConn> TarnDial(const base::Context& ctx, std::string_view ip,
                                          uint16_t port) = 0;
  virtual base::Result<std::shared_ptr<MeshListener>> TarnListen(std::string_view ip,
                                                                 uint16_t port) = 0;

  // Asks for a sync at once; never blocks, and wakes given meanwhile collapse into one.
  virtual void WakeSync() = 0;
  // The PC's network changed under the features (a feature put its routes back after the PC's
  // address or default route changed): the control server is reached afresh, on a new
  // connection, and a sync runs at once, so that the other devices learn this PC's endpoints.
  virtual void NetworkChanged() {}
  // Applies the current peers to the mesh again, as after a change of guests or via; the
  // engine's error. Does nothing while the mesh is down.
  virtual base::Result<void> ReapplyPeers() = 0;

  // The remote-desktop sessions: those of the last sync and this PC's own outgoing ones.
  // `change` runs under the state lock and must not call the host. A host without sessions
  // (one that serves a single other feature) has none.
  virtual std::vector<control::Session> Sessions() { return {}; }
  virtual void ChangeSessions(const std::function<void(std::vector<control::Session>&)>& change) {
    (void)change;
  }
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
  // After Start: why the daemon cannot run with the feature as it started; none: it can.
  virtual std::optional<base::Error> StartFailure() { return std::nullopt; }
  // Called once by Daemon::Stop after the mesh is down, in reverse list order (also when
  // Start never ran): returns once every task the feature started has ended.
  virtual void Stop() {}
  // Adds the feature's routes to the local API (localapi/routes.h), before it serves; a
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

// Backups of this PC (the scheduler task of its Start) and the store service that keeps
// other devices' backups on TCP 41822 while the mesh is up and the State switches it on.
class Backup : public Feature, public MeshService {
 public:
  // Gives the control server this PC's backup key when it holds it yet; the sync calls it
  // while the key is still to be escrowed, with its own 20 s limit.
  virtual base::Result<void> EscrowKey(const base::Context& ctx, const State& st,
                                       const control::Client& api) = 0;
  // A backup run or a restore is in progress (an automatic update waits for its end).
  virtual bool Busy() { return false; }
};

// In-app updates (the update task of its Start).
class Updates : public Feature {
 public:
  // The newest program version the control server knows, from every map response.
  virtual void NoteLatest(const std::string& latest) = 0;
  virtual UpdateStatus View(const State* st) = 0;
};

// Antivirus care (the antivirus task of its Start).
class Antivirus : public Feature {
 public:
  struct Heartbeat {
    std::optional<control::AVReport> report;  // none before the first reading
    int64_t done = 0;  // the last antivirus command carried out; 0: none
  };
  // What the next map request reports.
  virtual Heartbeat Beat() = 0;
  // The antivirus command of a map response, also when it has none.
  virtual void Command(const std::optional<control::AVCommand>& cmd) = 0;
};

// The file-sharing firewall rule (applied from the State by a task of its Start).
class FileSharing : public Feature {
 public:
  // Switches the rule on or off; nothing in user-space mode.
  virtual base::Result<void> Apply(bool on) = 0;
  // The mesh's peers changed: the rule admits exactly their addresses.
  virtual void PeersChanged(const std::vector<control::Node>& peers) = 0;
  virtual FileShareStatus View(const State* st) = 0;
};

// This PC's internet address as the public IP-echo service sees it.
class InternetAddress : public Feature {
 public:
  struct Found {
    std::string ip;  // empty: none found
    base::Time at;   // the last lookup, found or not; zero before the first (shown)
    base::MonoTime mono_at;  // the same on the monotonic clock, for its age
  };
  // The routes changed (the mesh came up, via or a public server switched): look again soon.
  virtual void RouteChanged() = 0;
  virtual Found Internet() = 0;
  // Starts one lookup at once in a task of its own, unless one runs; never waits for it.
  virtual void Refresh() = 0;
};

// Using another device's internet and network. Up and Down are called with the lifecycle lock
// held, or from the sync loop when a re-registration builds the mesh afresh, and take the
// feature's own lock.
class Via : public Feature {
 public:
  // The mesh came up (or was built afresh): activates via when the State chooses a device.
  // From now until Down the health checks of its own clock act.
  virtual base::Result<void> Up() = 0;
  // The mesh goes down: end via when it is active.
  virtual void Down() = 0;
  // The health check after each successful sync. It reads the State afresh under the
  // feature's lock: a switch since the sync may have changed the choice. It also puts back
  // routes that have gone while via counts as active.
  virtual void Maintain() = 0;
  // None when no via device is chosen.
  virtual std::optional<ViaStatus> View(const State* st) = 0;
};

// The public server's tunnel. Up and Down are called with the lifecycle lock held and take
// the feature's own lock.
class PublicServer : public Feature {
 public:
  // The mesh came up: brings the public server chosen in the State up, if any. From now
  // until Down the health checks of its own clock act.
  virtual base::Result<void> Up(const base::Context& ctx) = 0;
  // The mesh goes down: take the tunnel down when one runs.
  virtual void Down() = 0;
  // The location id of the running tunnel; 0 without one.
  virtual int64_t RunningID() = 0;
  // The health check after each successful sync, within the sync's context. It reads the
  // State afresh under the feature's lock: a switch since the sync may have changed the choice.
  // A tunnel whose routes have gone is built afresh.
  virtual void Maintain(const base::Context& ctx) = 0;
  // None when no public server is chosen.
  virtual std::optional<ExitStatus> View(const State* st) = 0;
};

// Remote desktop of this PC (its listener on TCP 41823 while the mesh is up) and this PC's
// sessions with others.
class RemoteDesktop : public Feature, public MeshService {
 public:
  // Ends every outgoing session, telling the control server (before a logout).
  virtual void EndAllOut() = 0;
  // The sessions to keep after a sync: the server's list followed by this PC's own live
  // outgoing sessions that it does not list yet.
  virtual std::vector<control::Session> MergeSessions(
      std::vector<control::Session> from_server) = 0;
  // The proof of this PC's PIN for the map request while remote control is on; none when
  // this PC has no PIN to prove.
  virtual std::optional<control::PINProof> PinProof() = 0;
  virtual RemoteStatus View(const State* st) = 0;
  // This PC's user views another PC, or a viewer is connected to this PC (an automatic
  // update waits for the session to end).
  virtual bool InUse() { return false; }
};

// Programs of this PC or its office network published on ports of the mesh address.
class SharedPrograms : public Feature, public MeshService {
 public:
  // None without a State.
  virtual std::optional<std::vector<ServiceStatus>> View(const State* st) = 0;
};

}  // namespace tarn::client
