#include "internal/client/route_features.h"

#include "internal/client/internet_address.h"
#include "internal/client/public_server.h"
#include "internal/client/via.h"

namespace tarn::client {

RouteFeatures NewRouteFeatures(const FeatureEnv& env) {
  auto internet = std::make_shared<InternetAddressFeature>(env);
  auto via = std::make_shared<ViaFeature>(env);
  auto public_server = std::make_shared<PublicServerFeature>(env);
  via->Link(public_server, internet);
  public_server->Link(via, internet);
  return {.internet = internet, .via = via, .public_server = public_server};
}

}  // namespace tarn::client
