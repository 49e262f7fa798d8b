// The local API's routes of shared programs: publishing a program and ending it.
#include "internal/client/localapi/records.h"
#include "internal/client/localapi/routes.h"
#include "internal/client/sharing/shared_programs.h"

namespace tarn::client {

// The handlers keep references to this feature and to routes, so both must outlive the registered
// routes.
void SharedProgramsFeature::AddRoutes(ApiRoutes& routes) {
  routes.Post<control::Service>("/services/add", {}, {},
                                [this, &routes](RouteRequest&, control::Service& body) {
                                  // Bad input, a missing login, a full list and a failed save all
                                  // give 409, told apart by their text. After a failed save the
                                  // list and listeners have changed all the same.
                                  if (auto done = AddService(body); !done) {
                                    return ErrorReply(409, done.error().Text());
                                  }
                                  return routes.StatusReply();
                                });
  routes.Post<PortRequest>("/services/remove", {}, {},
                           [this, &routes](RouteRequest&, PortRequest& body) {
                             // Removing a port that is not shared fails too, so a repeated request
                             // gets 409.
                             if (auto done = RemoveService(body.port); !done) {
                               return ErrorReply(409, done.error().Text());
                             }
                             return routes.StatusReply();
                           });
}

}  // namespace tarn::client
