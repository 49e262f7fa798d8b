// The daemon's features: one slot for each, filled by MakeFeatures (features.cpp), one line
// each; a feature that this build does not have yet sits there as a stand-in that stays idle or
// fails with a sentence saying it is missing, never acting as if it worked. Tests build the
// daemon with their own FeatureFactory to replace any of them. What the daemon asks of each
// feature is in feature.h.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "internal/client/feature.h"

namespace tarn::client {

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
