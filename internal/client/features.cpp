#include "internal/client/features.h"

#include "internal/client/antivirus/care.h"
#include "internal/client/backup/feature.h"
#include "internal/client/localapi/feature.h"
#include "internal/client/remote/control.h"
#include "internal/client/routes/features.h"
#include "internal/client/sharing/file_sharing.h"
#include "internal/client/sharing/shared_programs.h"
#include "internal/client/updates/feature.h"

namespace tarn::client {

// Each feature is one line here.
Features MakeFeatures(const FeatureEnv& env) {
  auto antivirus = NewAntivirusCare(env);
  const RouteFeatures routes = NewRouteFeatures(env);
  Features f = {
      .local_api = NewLocalAPI(env),
      .backup = NewBackupFeature(env, antivirus),
      .antivirus = antivirus,
      .file_sharing = NewFileSharing(env),
      .internet = routes.internet,
      .via = routes.via,
      .public_server = routes.public_server,
      .remote = NewRemoteControl(env),
      .shared_programs = NewSharedPrograms(env),
  };
  f.updates = NewUpdates(env, f.backup, f.remote);  // waits for their sessions to end
  return f;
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
