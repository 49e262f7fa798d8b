// The public server: the user's choice of a location in the State, the tunnel that runs for
// it (exit_tunnel.h), its health check after each sync, its view in the status record and the
// local API's GET /exits and POST /exit. Choosing a location switches via off; choosing via
// switches the public server off (SwitchOff).
//
// What the tunnel puts into the system's settings is recorded in the state folder until it is
// taken away, and the next start takes away what a run that was killed left. The health check
// runs after each sync and on a clock of its own (health_clock.h), also at every change of the
// PC's network: routes that went are put back on the running tunnel, which needs no control
// server, and the tunnel counts as running only while its routes are in force.
//
// Thread-safety: every member may be called from any task. The feature's lock (the public
// server lock) is held through bringing the tunnel up and down, including the control-server
// request and the adapter settings; a status request waits meanwhile. Lock order: the
// daemon's lifecycle lock, then this lock, then the daemon's state lock; never together with
// via's lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/client/feature.h"
#include "internal/client/routes/exit_tunnel.h"
#include "internal/client/routes/health_clock.h"

namespace tarn::client {

class ViaFeature;

inline constexpr base::Duration kExitConnectLimit = std::chrono::seconds(30);
inline constexpr base::Duration kExitRetryPause = std::chrono::seconds(60);
inline constexpr base::Duration kHandshakeAgeLimit = std::chrono::seconds(180);

class PublicServerFeature : public PublicServer {
 public:
  // How the health check learns the server's last handshake; the tunnel's own engine unless a
  // test gives another.
  using HandshakeFn = std::function<base::MonoTime(const ExitTunnel&)>;

  explicit PublicServerFeature(const FeatureEnv& env, HandshakeFn last_handshake = {});
  // Set once by the maker before the daemon starts: the features this one switches.
  void Link(std::weak_ptr<ViaFeature> via, std::weak_ptr<InternetAddress> internet);

  // The locations the control server offers.
  base::Result<std::vector<control::Exit>> Exits(const base::Context& ctx);
  // Chooses a location (id not 0) and brings its tunnel up, bringing the network up first
  // when it is down; id 0 switches the public server off.
  base::Result<void> SetExit(const base::Context& ctx, const control::Exit& choice);
  // Via was chosen: takes the tunnel down and clears the choice and its failure. The caller
  // holds the lifecycle lock.
  void SwitchOff();

  // ---- PublicServer.
  base::Result<void> Up(const base::Context& ctx) override;
  void Down() override;
  int64_t RunningID() override;
  void Maintain(const base::Context& ctx) override;
  std::optional<ExitStatus> View(const State* st) override;
  // Takes away what an earlier run of the service left in force and starts the health clock.
  void Start(const base::Context& ctx) override;
  void Stop() override;
  void AddRoutes(ApiRoutes& routes) override;  // public_server_routes.cpp

 private:
  base::Result<void> UpLocked(const base::Context& ctx, const State& st);
  // The health check; on the health clock (`clocked`) only while the network is up.
  void Check(const base::Context& ctx, bool clocked);
  // Asks the control server for the tunnel and builds it. Called with mu_ held, and gives mu_
  // up while the request is out; a tunnel that is no longer wanted when it returns (switched
  // off, down, another attempt) is not built, and that is no failure.
  base::Result<void> ConnectLocked(const base::Context& ctx, const State& st);
  void DownLocked();
  ExitSettings Settings(const base::Context& ctx);
  void RouteChanged();
  // The tunnel's routes went while it runs: puts them back, or takes it down to be built
  // afresh; whether the caller is to build it now.
  bool UnroutedLocked(const base::Context& ctx);
  // A tunnel runs and, where it sets routes, they are in force.
  bool InForceLocked() const;

  FeatureHost& host_;
  const Config& cfg_;
  netcfg::Netsh* const netsh_;
  std::weak_ptr<ViaFeature> via_;
  std::weak_ptr<InternetAddress> internet_;
  const HandshakeFn last_handshake_;

  std::mutex mu_;  // given up by ConnectLocked for its control-server request
  AppliedRoutes record_;  // what outlives the service until taken away
  std::optional<ExitTunnel> exit_;
  std::string err_;    // the user text of the last failure to bring the tunnel up
  base::MonoTime retry_;   // the health check waits until then after a failure
  std::unique_ptr<HealthClock> health_;
  // Between Up and Down: the network is up, and the health clock's checks act (one that came
  // after Down would build the tunnel again).
  bool network_up_ = false;
  // Counts connection attempts, and DownLocked too: an attempt whose count is no longer the
  // latest when its request returns (its mu_ was given up meanwhile) builds nothing.
  uint64_t attempts_ = 0;
};

}  // namespace tarn::client
