// Via: this PC's IPv4 internet traffic and DNS queries through the mesh to another device,
// which forwards them with its network sharing; and network sharing, the switch with which
// this PC lets other devices do that through it. The choice lives in the State; the health
// check after each sync ends via when the device stops answering and brings it back once it
// answers again. Choosing via switches the public server off and the other way round.
//
// What via puts into the system's settings is recorded in the state folder until it is taken
// away, and the next start takes away what a run that was killed left. The health check runs
// after each sync and on a clock of its own (health_clock.h), also at every change of the
// PC's network: the host routes that keep the control server, the relay and the via device on
// the physical path follow the PC's default route, and via counts as active only while its
// routes are in force.
//
// Thread-safety: every member may be called from any task. The via lock is held through
// activating and ending via, including the adapter settings, and through the status view.
// Lock order: the daemon's lifecycle lock, then this lock, then the daemon's state lock;
// never together with the public server's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/client/feature.h"
#include "internal/client/routes/applied_routes.h"
#include "internal/client/routes/health_clock.h"
#include "internal/client/routes/peer_answers.h"
#include "internal/engine/engine.h"
#include "internal/netcfg/netcfg.h"

namespace tarn::client {

class PublicServerFeature;

inline constexpr base::Duration kViaRetryPause = std::chrono::seconds(30);

// Bytes through a peer since counting began, across the engine starting its counters afresh
// (the peer was set up again): the counts keep growing instead of falling.
class ByteMeter {
 public:
  void Start(uint64_t rx, uint64_t tx);
  // The counts since Start, given the engine's counters now.
  std::pair<uint64_t, uint64_t> Read(uint64_t rx, uint64_t tx);

 private:
  uint64_t base_rx_ = 0, base_tx_ = 0, last_rx_ = 0, last_tx_ = 0, acc_rx_ = 0, acc_tx_ = 0;
};

// The engine's status of the node's peer; none when its key is unusable, there is no engine,
// the status cannot be read or the engine does not know the node.
std::optional<engine::PeerStatus> PeerWG(engine::Engine* eng, const control::Node& node);

class ViaFeature : public Via {
 public:
  // How the feature reads the via node's peer; PeerWG unless a test gives another.
  using PeerFn = std::function<std::optional<engine::PeerStatus>(engine::Engine*,
                                                                 const control::Node&)>;

  explicit ViaFeature(const FeatureEnv& env, PeerFn peer = {});
  // Set once by the maker before the daemon starts.
  void Link(std::weak_ptr<PublicServerFeature> public_server,
            std::weak_ptr<InternetAddress> internet);

  // Chooses the device whose network this PC uses (not 0) and activates via, bringing the
  // network up first when it is down; 0 switches via off.
  base::Result<void> SetVia(uint32_t node_id);
  // Lets other devices use this PC's network, or stops that; the save's error.
  base::Result<void> SetShare(bool enabled);
  // A public server was chosen: ends via and clears the choice and its failure. The caller
  // holds the lifecycle lock.
  void SwitchOff();

  // ---- Via.
  base::Result<void> Up() override;
  void Down() override;
  void Maintain() override;
  std::optional<ViaStatus> View(const State* st) override;
  // Takes away what an earlier run of the service left in force and starts the health clock.
  void Start(const base::Context& ctx) override;
  void Stop() override;
  void AddRoutes(ApiRoutes& routes) override;  // via_routes.cpp

 private:
  base::Result<void> UpLocked(const State& st);
  void DownLocked();
  // The health check; on the health clock (`clocked`) only while the mesh is up.
  void Check(bool clocked);
  // Takes the routes, DNS servers and pin away; `report` logs a failure to remove the routes.
  void TakeAwayLocked(bool report);
  // The health check of an active via: ends it when the device is silent, puts its routes
  // back when they are gone (a new mesh adapter, its link down and up, another address or
  // default route of the PC), and then sets `put_back`. Whether the routes changed.
  bool CheckActiveLocked(const State& st, const control::Node& node, base::MonoTime handshake,
                         bool& put_back);
  // What via applied is in force: the split routes, and the host routes on the PC's default
  // route as it is now, with none missing that could be made.
  bool RoutesHoldLocked() const;
  // Whether via is active and, where it sets routes, they are in force.
  bool InForceLocked() const;
  base::Result<void> Fail(std::string text, bool pause);
  // Ends an active via whose device does not answer, with the error and the pause.
  void SilentLocked(const control::Node& node, base::MonoTime now);
  // Reads the via node's counters into `answers_`.
  void ReadAnswersLocked(const std::optional<engine::PeerStatus>& peer, base::MonoTime now);
  void RouteChanged();

  FeatureHost& host_;
  const Config& cfg_;
  netcfg::Netsh* const netsh_;
  std::weak_ptr<PublicServerFeature> public_server_;
  std::weak_ptr<InternetAddress> internet_;
  const PeerFn peer_;

  std::mutex mu_;
  AppliedRoutes record_;  // what outlives the service until taken away
  bool active_ = false;
  bool pinned_ = false;  // the mesh socket is pinned to the physical interface
  netcfg::ViaConfig applied_;
  // The routes were seen in force once applied: only then does their absence mean they went
  // (a system whose own routes hide them from the lookup is not repaired at every check, only
  // once its default route has changed since the last attempt, `tried_`).
  bool routes_seen_ = false;
  netcfg::Route tried_;
  // An address to keep on the physical path had no route when via was applied.
  bool incomplete_ = false;
  std::unique_ptr<HealthClock> health_;
  // Between Up and Down: the mesh is up, and the health clock's checks act (the mesh being
  // taken down or built afresh is no moment to bring via back).
  bool mesh_up_ = false;
  base::Time since_;           // shown
  base::MonoTime since_mono_;  // for the age of the running via
  ByteMeter meter_;
  std::string err_;       // why via is chosen but not active
  base::MonoTime retry_;  // the health check waits until then
  PeerAnswers answers_;   // whether the via node answers what this PC sends it
  // When via ended for a node that did not answer; it comes back once the node has answered
  // since. Zero otherwise.
  base::MonoTime silent_at_;
  // Via waits because the node stopped sharing its network: it comes back as soon as the
  // node shares again.
  bool unshared_ = false;
};

}  // namespace tarn::client
