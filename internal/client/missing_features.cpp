#include "internal/client/missing_features.h"


#include <fmt/format.h>

#include "internal/client/local_api_routes.h"
#include "internal/client/remote_view_route.h"
#include "internal/version/version.h"

namespace tarn::client {
namespace {

base::Error NotBuilt(std::string_view what) {
  return base::Error(fmt::format("{} not part of this build", what));
}

// A missing feature's routes: each answers, whatever it is sent, with the status its
// failures have (501 for a route that never fails) and the sentence saying what is missing.
struct MissingRoute {
  std::string_view method, path;
  int status;
};
void AddMissingRoutes(ApiRoutes& routes, const base::Error& why,
                      std::initializer_list<MissingRoute> list) {
  for (const MissingRoute& m : list) {
    routes.Missing(std::string(m.method), std::string(m.path), m.status, why);
  }
}

// No scheduler and no store service; a key that a State from elsewhere still holds stays
// with this PC.
class NoBackup : public Backup {
 public:
  void StartServing(const State&, const net::Addr&) override {}
  void StopServing() override {}
  base::Result<void> EscrowKey(const base::Context&, const State&,
                               const control::Client&) override {
    return base::Fail(NotBuilt("backup is"));
  }
  void AddRoutes(ApiRoutes& routes) override {
    AddMissingRoutes(routes, NotBuilt("backup is"),
                     {{"GET", "/backup", 501},
                      {"POST", "/backup/settings", 400},
                      {"POST", "/backup/store", 400},
                      {"POST", "/backup/run", 409},
                      {"POST", "/backup/cancel", 501},
                      {"GET", "/backup/sources", 502},
                      {"GET", "/backup/snapshots", 502},
                      {"GET", "/backup/browse", 502},
                      {"POST", "/backup/restore", 400},
                      {"POST", "/backup/alert/ack", 400}});
  }
};

class NoUpdates : public Updates {
 public:
  explicit NoUpdates(FeatureHost& host) : host_(host) {}
  void NoteLatest(const std::string&) override {}
  UpdateStatus View(const State* st) override {
    return {.current = ProgramVersion(), .automatic = st != nullptr && st->update.automatic};
  }
  void AddRoutes(ApiRoutes& routes) override {
    // The view is real: this version, nothing known of a newer one.
    routes.Get("/update", [this](RouteRequest&) {
      auto st = host_.CurrentState();
      return WriteJSON(200, View(st ? &*st : nullptr));
    });
    AddMissingRoutes(routes, NotBuilt("in-app updates are"),
                     {{"POST", "/update/check", 502},
                      {"POST", "/update/install", 501},
                      {"GET", "/debug/stacks", 501},
                      {"POST", "/update/auto", 409}});
  }

 private:
  FeatureHost& host_;
};

// No listener, no PIN and no outgoing sessions.
class NoRemoteDesktop : public RemoteDesktop {
 public:
  void StartServing(const State&, const net::Addr&) override {}
  void StopServing() override {}
  void EndAllOut() override {}
  std::vector<control::Session> MergeSessions(std::vector<control::Session> from_server) override {
    return from_server;
  }
  std::optional<control::PINProof> PinProof() override { return std::nullopt; }
  RemoteStatus View(const State* st) override {
    if (st == nullptr) return {};
    return {.enabled = st->remote_on, .unattended = st->remote_unattended};
  }
  void AddRoutes(ApiRoutes& routes) override {
    const base::Error why = NotBuilt("remote desktop is");
    AddMissingRoutes(routes, why,
                     {{"POST", "/remote", 409},
                      {"POST", "/remote/pin", 501},
                      {"POST", "/remote/unattended", 409},
                      {"POST", "/remote/agent", 400},
                      {"POST", "/remote/connect", 409}});
    AddRemoteViewRoute(routes, [why](const base::Context&, uint32_t, int64_t) {
      return base::Result<ViewBridgeFn>(base::Fail(why));
    });
  }
};

}  // namespace

std::shared_ptr<Backup> MissingBackup(const FeatureEnv&) { return std::make_shared<NoBackup>(); }
std::shared_ptr<Updates> MissingUpdates(const FeatureEnv& env) {
  return std::make_shared<NoUpdates>(env.host);
}
std::shared_ptr<RemoteDesktop> MissingRemoteDesktop(const FeatureEnv&) {
  return std::make_shared<NoRemoteDesktop>();
}

}  // namespace tarn::client
