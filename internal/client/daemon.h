// The service's single core object: its settings, the current State and control-server
// client, the lifecycle (start, stop, bringing the mesh up and down as a whole), the running
// mesh and its peers, the sync loop, login, anonymous registration and logout, the status
// record, and TCP on mesh addresses. Everything else is a feature (features.h) that the core
// builds from a narrow interface, starts in order, stops in reverse and calls where the
// feature's interface says.
//
// Thread-safety: every public method may be called from any task. Locks, always taken in this
// order, each only when the ones after it are not held:
//   life_      the lifecycle lock: serialises Up, Down, Login, Logout, the anonymous
//              registration step and the features' switches of public server and via; held
//              across network calls. A method whose name ends in "Locked" needs it held.
//   (a feature's own lock: the public server's or via's, never both)
//   peers_mu_  serialises applying peers to the mesh and taking the mesh away, so the engine,
//              the transport, the shared adapter and the guest routes always end as the list
//              stored last says; held across engine, transport and route calls.
//   mu_        the state lock: the State's pointer and contents, the client, the mesh, the
//              peers, the sessions, the sync bookkeeping; held only briefly, never across a
//              network call or a wait.
// features_mu_ is held, with no other lock of the daemon's, while the features start and while
// they stop, so that a Stop racing Start stops only features that have started.
// Tasks hold the daemon by shared_ptr; a Daemon must be stopped before it is dropped.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/task.h"
#include "internal/base/time.h"
#include "internal/client/config.h"
#include "internal/client/errors.h"
#include "internal/client/feature.h"
#include "internal/client/features.h"
#include "internal/client/mesh.h"
#include "internal/client/mesh_net.h"
#include "internal/client/state.h"
#include "internal/client/status.h"
#include "internal/client/sync_loop.h"
#include "internal/control/client.h"
#include "internal/control/node.h"
#include "internal/control/session.h"
#include "internal/netcfg/netsh.h"

namespace tarn::client {

// What the daemon is built from besides its State and settings; tests replace these.
struct DaemonDeps {
  // Builds the features; none: MakeFeatures.
  FeatureFactory features;
  // Carries out the adapter's network settings; none: the system's netsh (or none at all
  // with Config::skip_netcfg).
  std::shared_ptr<netcfg::Netsh> netsh;
};

class Daemon : public std::enable_shared_from_this<Daemon>, private FeatureHost {
 public:
  // Builds the daemon around the loaded State (none on a fresh install). Nothing starts.
  static std::shared_ptr<Daemon> New(std::optional<State> state, Config cfg,
                                     DaemonDeps deps = {});
  ~Daemon() override;
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Starts the features and, with a State, the mesh; its result is that of bringing the mesh
  // up. Stop runs by itself once ctx ends. Called once. A local API that the settings name and
  // that cannot be served fails it with ErrNoLocalAPI before anything else starts: the caller
  // then stops the daemon.
  base::Result<void> Start(const base::Context& ctx);
  // Cancels the daemon's context, takes the mesh down and stops every feature, waiting for
  // every task the daemon started; once. A later or concurrent call returns after that has
  // finished; a call from one of those tasks does not wait for itself.
  void Stop();
  // Blocks until Stop has finished.
  void Wait();
  // As Wait, for at most `limit`; true when Stop has finished.
  bool WaitFor(base::Duration limit);

  // Brings the mesh up and starts the sync loop; succeeds at once when they run already.
  // ErrNotLoggedIn without a State. A failure leaves nothing running and is the last error.
  base::Result<void> Up();
  // Ends the sync loop and takes the mesh down; the State stays.
  void Down();

  // Takes the mesh down, registers with the account and brings the mesh up again. Empty
  // server URL or device name: the saved ones.
  base::Result<void> Login(const base::Context& ctx, std::string server_url, std::string email,
                           std::string password, std::string device_name);
  // Leaves the account: deletes the state files, or in anonymous mode keeps the PC registered
  // anonymously with its Tarn ID; an anonymous PC stays as it is. A failed call to the server
  // is returned after the local logout is done.
  base::Result<void> Logout(const base::Context& ctx);

  // The status record of this moment; never fails and never talks to the network.
  client::Status Status();
  // Gives this device a new name (1 to 64 bytes after trimming), at the control server first.
  base::Result<void> Rename(const base::Context& ctx, std::string_view name);

  // The control server for a registration or a login that names none.
  std::string DefaultServerURL();

  // TCP to a mesh address (through Config's hook in user-space mode), within 10 s.
  base::Result<MeshConn> TarnDial(const base::Context& ctx, std::string_view ip,
                                  uint16_t port) override;
  // TCP listening on a mesh address (through Config's hook in user-space mode).
  base::Result<std::shared_ptr<MeshListener>> TarnListen(std::string_view ip,
                                                         uint16_t port) override;
  // Asks for a sync at once; never blocks. A wake given while no sync loop runs is kept for
  // the next one.
  void WakeSync() override;
  void NetworkChanged() override;

 private:
  friend struct DaemonTestAccess;
  Daemon(std::optional<State> state, Config cfg, DaemonDeps deps);

  // ---- FeatureHost.
  std::optional<State> CurrentState() override;
  base::Result<void> ChangeState(const std::function<void(State&)>& change) override;
  base::Result<void> ChangeSetting(const std::function<void(State&)>& change) override;
  std::optional<control::Client> ControlClient() override;
  base::Result<void> ReapplyPeers() override;
  std::vector<control::Session> Sessions() override;
  void ChangeSessions(const std::function<void(std::vector<control::Session>&)>& change) override;
  std::shared_ptr<const Mesh> RunningMesh() override;
  base::Result<void> WithLifecycle(const std::function<base::Result<void>()>& fn) override;
  void AddLocalAPIRoutes(Router& router) override;  // daemon_routes.cpp

  // ---- Lifecycle (daemon.cpp).
  base::Result<void> UpLocked() override;
  void DownLocked();
  // Tells via that the mesh runs, which puts it in force when the State chooses it; a failure
  // is logged.
  void ViaUp(const State& st);
  // Stop's body; with wait_for_other false a call while another Stop runs returns at once.
  void StopOnce(bool wait_for_other);
  // Starts a task that Stop joins; none once Stop has begun.
  void StartDaemonTask(std::string name, std::function<void()> fn);
  // The daemon's context; the never-ending one before Start.
  base::Context DaemonContext();
  // Records the error shown to the user; none clears it and marks a successful sync.
  void SetError(const std::optional<base::Error>& err);
  // Keeps the State of a registration that could not be saved for the next attempt, or
  // forgets the one kept when the attempt succeeded. Called with life_ held.
  void KeepUnsavedLocked(const base::Result<State>& registered);
  std::shared_ptr<State> StatePointer();
  // Makes the State current, with a new control-server client for its server. `keep`, when
  // set, first gives it what it keeps of the State current until then (none when there is
  // none), in the same hold of the state lock, so that no change made meanwhile is lost.
  void MakeCurrent(std::shared_ptr<State> st,
                   const std::function<void(const State* was, State& next)>& keep = {});

  // ---- Login, logout and anonymous registration (daemon_login.cpp, anon_loop.cpp).
  base::Result<void> LogoutLocked(const base::Context& ctx, bool& start_anon);
  void StartAnonLoop();
  void AnonLoop();

  // ---- The mesh (daemon_mesh.cpp).
  // Builds the mesh for the State, starts the services on the mesh address and applies the
  // State's peers; on failure nothing of it is left running.
  base::Result<void> BringUp(const State& st);
  // Stops the services on the mesh address, removes the guest routes and closes the mesh;
  // harmless when nothing runs.
  void Teardown();
  // Applies the peer list (and the guests of the sessions) to the engine, the transport and
  // the shared adapter; the engine's error.
  base::Result<void> ApplyPeers(const std::vector<control::Node>& peers);
  // The same, with peers_mu_ already held by the caller.
  base::Result<void> ApplyPeersHeld(const std::vector<control::Node>& peers);
  // The host routes of guest addresses on the mesh adapter; the caller holds peers_mu_.
  void ApplyRoutes(const std::vector<control::Node>& guests);
  void DropRoutes();

  // ---- The sync loop (daemon_sync.cpp).
  // One sync; false when it left the mesh down (a re-registration could not bring it back),
  // which ends the loop.
  bool Sync(const base::Context& loop_ctx);
  // The map request: what this PC offers and how it is doing.
  control::MapRequest MapRequestOf(const State& st, const Mesh* mesh);
  // After a refused token: registers again; false when that left the mesh down.
  bool SignInAgain(const base::Context& ctx, const State& st, const base::Error& refused);
  // Stores what a map answer changes and applies the peers when they changed; the State as it
  // is then, or none when the PC lost its identity meanwhile.
  std::optional<State> TakeAnswer(const control::MapResponse& resp);
  // The features' upkeep after a successful sync.
  void Upkeep(const base::Context& ctx, const State& st, const control::Client& api,
              const control::MapResponse& resp, bool escrow_due);
  // Registers the PC again from the State and makes the result current, restarting the mesh
  // when the identity changed.
  base::Result<void> Reregister(const base::Context& ctx, const State& old);
  // Builds the mesh afresh for a new identity, with via taken off the old adapter and put
  // back on the new one; the bring-up's error.
  base::Result<void> RestartMesh(const State& st);
  // Records a failed sync: unreachable servers are shown only after 90 s of failures.
  void SyncError(const base::Error& err);
  // The sync loop ends by itself after it left the mesh down.
  void EndSyncLoopFromInside();

  const Config cfg_;
  const std::shared_ptr<netcfg::Netsh> netsh_;  // none with skip_netcfg
  Features features_;
  const std::shared_ptr<base::Signal> sync_wake_ = std::make_shared<base::Signal>();

  std::mutex life_;
  std::mutex peers_mu_;
  std::mutex mu_;
  std::mutex features_mu_;  // held while the features start and while they stop

  // Guarded by mu_.
  std::shared_ptr<State> st_;  // none: not logged in
  std::optional<control::Client> api_;
  std::shared_ptr<const Mesh> mesh_;  // set: the mesh is up
  base::Time since_;                  // when the mesh last came up
  std::vector<control::Node> peers_;  // the peer list last applied
  std::vector<control::Node> guest_list_;
  std::vector<control::Session> sessions_;
  int64_t wrong_pins_told_ = 0;  // the server's count of wrong PINs for this PC, as last logged
  std::set<net::Addr> routes_;  // guest addresses with a host route on the mesh adapter
  base::Time last_sync_;
  std::string last_error_;
  // Start found a state file that cannot be read and made no identity over it; a logout in
  // anonymous mode then starts the anonymous registration that Start held back.
  bool identity_unreadable_ = false;
  base::Time fail_since_;           // shown in the error
  base::MonoTime fail_since_mono_;  // for how long the failures have gone on
  // Guarded by life_: a registration the control server made but the state folder could not
  // take; the next login or anonymous registration starts from it, so that the server keeps
  // one node for this PC however often the save fails.
  std::optional<State> unsaved_;
  std::unique_ptr<SyncLoop> sync_;  // set exactly while a sync loop is responsible for the mesh
  std::optional<base::Context> ctx_;
  base::CancelFn cancel_;
  bool started_ = false;
  bool stop_requested_ = false;
  std::vector<base::Task> tasks_;  // the daemon's own tasks, joined by Stop

  // Stop runs once; these order its callers.
  enum class StopPhase { kNotYet, kRunning, kDone };
  std::mutex stop_mu_;
  std::condition_variable stopped_;
  StopPhase stop_phase_ = StopPhase::kNotYet;
  std::thread::id stopper_;
};

}  // namespace tarn::client
