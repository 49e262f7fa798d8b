// The local API's via and network-sharing routes.
#include <chrono>

#include "internal/client/localapi/records.h"
#include "internal/client/localapi/routes.h"
#include "internal/client/routes/via.h"
#include "internal/client/user_text.h"

namespace tarn::client {

using namespace std::chrono_literals;

// Both handlers keep `this` and a reference to `routes`, so the feature and the route table must
// outlive every request served through them.
void ViaFeature::AddRoutes(ApiRoutes& routes) {
  // An id of 0 switches via off. SetVia runs inside the request, hence the 45 s limit set here.
  routes.Post<ViaRequest>("/via", {.limit = kSmallBody}, {.time_limit = 45s},
                          [this, &routes](RouteRequest&, ViaRequest& body) {
                            if (auto done = SetVia(body.id); !done) {
                              return ErrorReply(502, UserText(done.error()));
                            }
                            return routes.StatusReply();
                          });
  // A refused switch answers 409 with the error's own text, where /via answers 502 with text put
  // through UserText.
  routes.Post<SwitchRequest>("/share", {.limit = kSmallBody}, {},
                             [this, &routes](RouteRequest&, SwitchRequest& body) {
                               if (auto done = SetShare(body.enabled); !done) {
                                 return ErrorReply(409, done.error().Text());
                               }
                               return routes.StatusReply();
                             });
}

}  // namespace tarn::client
