// The daemon's in-app updates feature: the Updater (updater.h) built from what the daemon
// and the other features offer, its place in the daemon's life (the update loop runs from
// Start to Stop), the sync's announcements of the latest version, the view in the status
// record and the local API's update routes (GET /update, POST /update/check,
// /update/install and /update/auto, GET /debug/stacks).
//
// Thread-safety: every member may be called from any task; the Updater guards its state.
#pragma once

#include <memory>
#include <string>

#include "internal/client/feature.h"
#include "internal/client/updates/updater.h"

namespace tarn::client {

class UpdateFeature : public Updates {
 public:
  // `backup` and `remote` tell whether an automatic update must wait; the features live as
  // long as the daemon.
  UpdateFeature(const FeatureEnv& env, std::shared_ptr<Backup> backup,
                std::shared_ptr<RemoteDesktop> remote);

  void Start(const base::Context& ctx) override { updater_.Start(ctx); }
  void Stop() override { updater_.Stop(); }
  void AddRoutes(ApiRoutes& routes) override;

  void NoteLatest(const std::string& latest) override { updater_.NoteLatest(latest); }
  UpdateStatus View(const State* st) override {
    return updater_.View(st != nullptr && st->update.automatic);
  }

 private:
  Updater updater_;
};

std::shared_ptr<Updates> NewUpdates(const FeatureEnv& env, std::shared_ptr<Backup> backup,
                                    std::shared_ptr<RemoteDesktop> remote);

}  // namespace tarn::client
