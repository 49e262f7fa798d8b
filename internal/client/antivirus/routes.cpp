// The local API's antivirus routes: the view, a check now, an action and automatic care.
#include <chrono>

#include "internal/client/antivirus/care.h"
#include "internal/client/localapi/records.h"
#include "internal/client/localapi/routes.h"

namespace tarn::client {

using namespace std::chrono_literals;

// The handlers capture this, so the care object must outlive the routes it registers.
void AntivirusCare::AddRoutes(ApiRoutes& routes) {
  routes.Get("/antivirus", [this](RouteRequest&) { return WriteJSON(200, View()); });
  // The check runs inside the request, under the request's own context, hence the time limit of
  // 120 seconds.
  routes.Post(
      "/antivirus/check",
      [this](RouteRequest& r) { return WriteJSON(200, Check(r.Context())); },
      {.time_limit = 120s});
  // An error from Run becomes a 409 carrying its text. On success the view is read after Run has
  // returned, so the reply reflects what Run changed.
  routes.Post<AVRequest>("/antivirus/run", {.limit = kMediumBody}, {},
                         [this](RouteRequest&, AVRequest& body) {
                           if (auto done = Run(body.action, body.path); !done) {
                             return ErrorReply(409, done.error().Text());
                           }
                           return WriteJSON(200, View());
                         });
  // Answers in the same way as the run route: 409 when the switch fails, otherwise the view as it
  // stands after the change.
  routes.Post<AutoRequest>("/antivirus/auto", {}, {}, [this](RouteRequest&, AutoRequest& body) {
    if (auto done = SetAuto(body.automatic); !done) return ErrorReply(409, done.error().Text());
    return WriteJSON(200, View());
  });
}

}  // namespace tarn::client
