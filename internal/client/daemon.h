// The service's single core object: its settings, the current State and control-server
// client, the lifecycle (start, stop, bringing the mesh up and down), login, anonymous
// registration and logout, and TCP on mesh addresses. The features (the mesh itself, the
// sync loop, the local API, backup, updates, antivirus, file sharing, via, public servers and
// remote desktop) hook in through the private virtual seams below; a seam whose feature is
// not built in does nothing, or fails saying so, and never acts as if the feature worked.
//
// Thread-safety: every public method may be called from any task. Locks, always taken in
// this order: `life` (serialises Up, Down, Login, Logout, the anonymous registration step and
// the switching of public server and via; held across network calls), then one feature lock
// (`exitMu` or `viaMu`, never both), then `mu` (the state lock: the State's pointer and
// contents, the client, the mesh, the last error and sync time; held only briefly, never
// across a network call or a wait). Tasks hold the daemon by shared_ptr.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/task.h"
#include "internal/base/time.h"
#include "internal/client/config.h"
#include "internal/client/mesh_net.h"
#include "internal/client/state.h"
#include "internal/control/client.h"
#include "internal/control/node.h"
#include "internal/control/session.h"

namespace tarn::client {

// The error of every action that needs an identity while the PC has none.
inline constexpr base::ErrorKind errNotLoggedIn{
    "not logged in: run \"tarnex login --server URL --email E\" to sign in with your account"};

// The running local API, as the daemon stops it.
class LocalServer {
 public:
  virtual ~LocalServer() = default;
  // Stops serving; requests in flight get at most 2 s.
  virtual void Close() = 0;
};

class Daemon : public std::enable_shared_from_this<Daemon> {
 public:
  // Builds the daemon around the loaded State (none on a fresh install). Nothing starts.
  static std::shared_ptr<Daemon> New(std::optional<State> state, Config cfg);
  virtual ~Daemon() = default;
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Starts the daemon's tasks and, with a State, the mesh; its result is that of bringing
  // the mesh up. Stop runs by itself once ctx ends. Called once.
  base::Result<void> Start(const base::Context& ctx);
  // Cancels the daemon's context, takes the mesh down and closes the local API, once; any
  // later or concurrent call returns after that has finished. Never waits for its own task.
  void Stop();
  // Blocks until Stop has finished.
  void Wait();
  // As Wait, for at most `limit`; true when Stop has finished.
  bool WaitFor(base::Duration limit);

  // Brings the mesh up and starts the sync loop; succeeds at once when it runs already.
  // errNotLoggedIn without a State.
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

  // The control server for a registration or a login that names none.
  std::string defaultServerURL();

  // TCP to a mesh address (through Config's hook in user-space mode), within 10 s.
  base::Result<MeshConn> tarnDial(const base::Context& ctx, std::string_view ip, uint16_t port);
  // TCP listening on a mesh address (through Config's hook in user-space mode).
  base::Result<std::shared_ptr<MeshListener>> tarnListen(std::string_view ip, uint16_t port);

 protected:
  Daemon(std::optional<State> state, Config cfg);

 private:
  friend struct DaemonTestAccess;

  // ---- Seams of the features built apart from the core (their defaults: daemon_seams.cpp).
  // Opens the local API on the address.
  virtual base::Result<std::shared_ptr<LocalServer>> newLocalServer(const std::string& addr);
  // The backup scheduler, update and antivirus tasks; each returns once ctx ends.
  virtual void backupLoop(const base::Context& ctx);
  virtual void updateLoop(const base::Context& ctx);
  virtual void avLoop(const base::Context& ctx);
  // Applies the file-sharing rule of the State (read under mu), if any.
  virtual void syncFileShare(std::shared_ptr<State> st);
  // Switches the file-sharing firewall rule on or off (nothing in user-space mode).
  virtual void applyFileShare(bool on);
  // Builds the mesh for the State; on failure nothing it built is left running.
  virtual base::Result<void> bringUp(std::shared_ptr<State> st);
  // Takes the mesh apart; harmless when nothing runs.
  virtual void teardown();
  // The sync loop of one up period; returns once ctx ends.
  virtual void syncLoop(const base::Context& ctx);
  // Tells the internet-address feature that the routes changed.
  virtual void routeChanged();
  // Via and the public server, restored when the mesh comes up and taken down with it;
  // called under viaMu or exitMu.
  virtual base::Result<void> viaUpLocked();
  virtual void viaDownLocked();
  virtual base::Result<void> exitUpLocked(const base::Context& ctx);
  virtual void exitDownLocked();
  // Ends this PC's outgoing remote-desktop sessions, telling the control server.
  virtual void endAllOut();

  // ---- The core.
  base::Result<void> upLocked();
  void downLocked();
  base::Result<void> logoutLocked(const base::Context& ctx, bool& start_anon);
  void anonLoop();
  void startAnonLoop();
  // Records the error shown to the user; none clears it and marks a successful sync.
  void setError(const std::optional<base::Error>& err);
  // The daemon's context; the never-ending one before Start.
  base::Context daemonContext();
  std::shared_ptr<State> currentState();
  void makeCurrent(std::shared_ptr<State> st);

  const Config cfg;
  std::mutex life;
  std::mutex mu;
  std::mutex exitMu;
  std::mutex viaMu;

  // Guarded by mu.
  std::shared_ptr<State> st;  // none: not logged in
  std::optional<control::Client> api;
  bool meshUp = false;  // bring-up succeeded and tear-down has not run since
  base::Time lastSync;
  std::string lastError;
  base::Time failSince;
  std::vector<control::Node> peers;
  std::vector<control::Session> sessions;
  base::CancelFn upCancel;  // set exactly while a sync loop runs
  base::Task upDone;        // that sync loop's task
  std::optional<base::Context> ctx;
  base::CancelFn cancel;
  std::shared_ptr<LocalServer> apiSrv;
  bool started = false;
  bool stopRequested = false;

  // Stop runs once; these order its callers.
  enum class StopPhase { kNotYet, kRunning, kDone };
  std::mutex stopMu;
  std::condition_variable stopped;
  StopPhase stopPhase = StopPhase::kNotYet;
  std::thread::id stopper;
};

}  // namespace tarn::client
