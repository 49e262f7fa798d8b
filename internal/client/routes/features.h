// The three features that change where this PC's internet traffic goes and watch the result:
// the internet address, via and the public server, built together because via and the public
// server switch each other off and both ask for a fresh look at the internet address.
// Thread-safety: built once, before the daemon starts.
#pragma once

#include <memory>

#include "internal/client/feature.h"

namespace tarn::client {

struct RouteFeatures {
  std::shared_ptr<InternetAddress> internet;
  std::shared_ptr<Via> via;
  std::shared_ptr<PublicServer> public_server;
};

RouteFeatures NewRouteFeatures(const FeatureEnv& env);

}  // namespace tarn::client
