// Shared programs: TCP ports of this PC, or of a device on its office network, published on
// this PC's mesh address. The list lives in the State (at most 20 programs, one per port) and
// is announced in every map request; while the mesh is up one listener per program accepts
// connections on the mesh address (through the daemon's TarnListen, so also on the user-space
// stack) and forwards each to the program's target over the PC's ordinary network, both ways,
// with half-closes passed through. A listener that cannot listen keeps its reason as the
// program's error until the program changes or the mesh comes up again.
//
// Thread-safety: every member may be called from any task. Lock order: the programs lock
// (listeners and the mesh address), then the daemon's state lock (only to copy the list),
// then a listener's own lock. The programs lock is held while a listener is stopped and
// waited for; the listener's tasks take only their own lock, so that wait cannot block them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/client/feature.h"
#include "internal/control/service.h"
#include "internal/net/ip_addr.h"

namespace tarn::client {

inline constexpr size_t kMaxSharedPrograms = 20;

// Whether a listen or dial error says the port is taken, or the address is not (yet) on
// this PC; read from the error's text, as the system words it.
bool IsInUse(const base::Error& err);
bool IsAddrNotAvail(const base::Error& err);

class SharedProgramsFeature : public SharedPrograms {
 public:
  explicit SharedProgramsFeature(const FeatureEnv& env);
  ~SharedProgramsFeature() override;

  // Publishes a program, replacing one on the same port (it moves to the end of the list);
  // the rule's sentence for bad input, ErrNotLoggedIn without a State, the limit error for a
  // 21st program, else the save's result (the list and the listeners change even then).
  base::Result<void> AddService(const control::Service& svc);
  // Stops publishing the port's program; open connections through it go on.
  base::Result<void> RemoveService(int64_t port);

  // MeshService: listeners on the mesh address follow the list while the mesh is up; taking
  // the mesh down also ends the connections being forwarded.
  void StartServing(const State& st, const net::Addr& mesh_ip) override;
  void StopServing() override;
  // Feature: the daemon stops; nothing is left running.
  void Stop() override;
  void AddRoutes(ApiRoutes& routes) override;

  std::optional<std::vector<ServiceStatus>> View(const State* st) override;

  struct Listener;
  struct Flows;

 private:
  // With svc_mu_ held: listeners for the State's list on svc_ip_, none while the mesh is down.
  void ReconcileLocked();

  FeatureHost& host_;
  const Config& config_;
  std::mutex svc_mu_;
  std::map<int64_t, std::shared_ptr<Listener>> svcs_;
  net::Addr svc_ip_;  // invalid while the mesh is down
  // The connections being forwarded, of every listener, and their tasks.
  std::shared_ptr<Flows> flows_;
};

std::shared_ptr<SharedProgramsFeature> NewSharedPrograms(const FeatureEnv& env);

}  // namespace tarn::client
