// Stand-ins for the features this build does not have yet, each filling its slot in
// MakeFeatures until its own files replace it. A stand-in never acts as if its feature worked:
// what would need the feature fails with a sentence saying that it is missing, what only keeps
// it going has nothing to do, and its view shows the user's saved choice with nothing running.
// Stateless apart from the settings they were built with; safe from any thread.
#pragma once

#include <memory>

#include "internal/client/features.h"

namespace tarn::client {

std::shared_ptr<Backup> MissingBackup(const FeatureEnv& env);
std::shared_ptr<Updates> MissingUpdates(const FeatureEnv& env);
std::shared_ptr<RemoteDesktop> MissingRemoteDesktop(const FeatureEnv& env);

}  // namespace tarn::client
