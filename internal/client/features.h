// The daemon's features and what the daemon's core asks of each. Each slot holds one object
// built from a FeatureEnv (feature.h); MakeFeatures (features.cpp) fills every slot, one line
// each, and a feature that this build does not have yet sits there as a stand-in that stays
// idle or fails with a sentence saying it is missing, never acting as if it worked. Tests
// build the daemon with their own FeatureFactory to replace any of them.
//
// Thread-safety: each feature guards its own state with its own lock. The daemon calls a
// feature holding no lock but the lifecycle lock where a member says so (lock order:
// lifecycle lock, then the feature's own lock, then the state lock); never under the state
// lock. The views are called by Status from any task at any time.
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
#include "internal/client/feature.h"
#include "internal/client/state.h"
#include "internal/client/status.h"
#include "internal/control/antivirus.h"
#include "internal/control/client.h"
#include "internal/control/pin.h"
#include "internal/control/session.h"

namespace tarn::client {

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
    base::Time at;   // the last lookup, found or not; zero before the first
  };
  // The routes changed (the mesh came up, via or a public server switched): look again soon.
  virtual void RouteChanged() = 0;
  virtual Found Internet() = 0;
  // Starts one lookup at once in a task of its own, unless one runs; never waits for it.
  virtual void Refresh() = 0;
};

// Using another device's internet and network. Up and Down are called with the lifecycle lock
// held and take the feature's own lock.
class Via : public Feature {
 public:
  // The mesh came up with a via device chosen in the State.
  virtual base::Result<void> Up() = 0;
  // The mesh goes down: end via when it is active.
  virtual void Down() = 0;
  // The health check after each successful sync. It reads the State afresh under the
  // feature's lock: a switch since the sync may have changed the choice.
  virtual void Maintain() = 0;
  // None when no via device is chosen.
  virtual std::optional<ViaStatus> View(const State* st) = 0;
};

// The public server's tunnel. Up and Down are called with the lifecycle lock held and take
// the feature's own lock.
class PublicServer : public Feature {
 public:
  // The mesh came up with a public server chosen in the State.
  virtual base::Result<void> Up(const base::Context& ctx) = 0;
  // The mesh goes down: take the tunnel down when one runs.
  virtual void Down() = 0;
  // The location id of the running tunnel; 0 without one.
  virtual int64_t RunningID() = 0;
  // The health check after each successful sync, within the sync's context. It reads the
  // State afresh under the feature's lock: a switch since the sync may have changed the choice.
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

struct Features {
  std::shared_ptr<Feature> local_api;
  std::shared_ptr<Backup> backup;
  std::shared_ptr<Updates> updates;
  std::shared_ptr<Antivirus> antivirus;
  std::shared_ptr<FileSharing> file_sharing;
  std::shared_ptr<InternetAddress> internet;
  std::shared_ptr<Via> via;
  std::shared_ptr<PublicServer> public_server;
  std::shared_ptr<RemoteDesktop> remote;
  std::shared_ptr<SharedPrograms> shared_programs;

  // Every feature in the order they start; they stop in reverse.
  std::vector<Feature*> InStartOrder() const;
  // The services on the mesh address in the order bring-up starts them; tear-down stops them
  // in the same order.
  std::vector<MeshService*> OnMeshAddress() const;
};

using FeatureFactory = std::function<Features(const FeatureEnv& env)>;

// The features of this build.
Features MakeFeatures(const FeatureEnv& env);

}  // namespace tarn::client
