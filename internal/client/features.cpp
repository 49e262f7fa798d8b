#include "internal/client/features.h"

#include "internal/client/antivirus_care.h"
#include "internal/client/file_sharing.h"
#include "internal/client/local_api.h"
#include "internal/client/missing_features.h"
#include "internal/client/route_features.h"
#include "internal/client/shared_programs.h"

namespace tarn::client {

// Each feature is one line here; a feature's issue replaces its stand-in.
Features MakeFeatures(const FeatureEnv& env) {
  const RouteFeatures routes = NewRouteFeatures(env);
  return {
      .local_api = NewLocalAPI(env),
      .backup = MissingBackup(env),
      .updates = MissingUpdates(env),
      .antivirus = NewAntivirusCare(env),
      .file_sharing = NewFileSharing(env),
      .internet = routes.internet,
      .via = routes.via,
      .public_server = routes.public_server,
      .remote = MissingRemoteDesktop(env),
      .shared_programs = NewSharedPrograms(env),
  };
}

// The local API first, so that it answers while the rest starts; the file-sharing rule after
// the tasks of backup, updates and antivirus.
std::vector<Feature*> Features::InStartOrder() const {
  return {local_api.get(),  backup.get(),        updates.get(), antivirus.get(),
          file_sharing.get(), internet.get(),    via.get(),     public_server.get(),
          remote.get(),     shared_programs.get()};
}

std::vector<MeshService*> Features::OnMeshAddress() const {
  return {backup.get(), remote.get(), shared_programs.get()};
}

}  // namespace tarn::client
