/*
 * Makes the three route features from one environment and links via and the public server to each
 * other and to the internet address.
 */
#include "internal/client/routes/features.h"

#include "internal/client/routes/internet_address.h"
#include "internal/client/routes/public_server.h"
#include "internal/client/routes/via.h"

namespace tarn::client {

RouteFeatures NewRouteFeatures(const FeatureEnv& env) {
  auto internet = std::make_shared<InternetAddressFeature>(env);
  auto via = std::make_shared<ViaFeature>(env);
  auto public_server = std::make_shared<PublicServerFeature>(env);
  // Linking waits until all three exist, since each side needs the other.
  via->Link(public_server, internet);
  public_server->Link(via, internet);
  return {.internet = internet, .via = via, .public_server = public_server};
}

}  // namespace tarn::client
