// The local API's public-server routes: the offered locations and the choice of one.
#include <chrono>

#include "internal/client/localapi/records.h"
#include "internal/client/localapi/routes.h"
#include "internal/client/routes/public_server.h"
#include "internal/client/user_text.h"

namespace tarn::client {

using namespace std::chrono_literals;

// Registers two handlers that hand the request's context to the feature and turn its failures into
// 502 replies worded by UserText; both capture `this`, so the feature must outlive them.
void PublicServerFeature::AddRoutes(ApiRoutes& routes) {
  routes.Get(
      "/exits",
      [this](RouteRequest& r) {
        auto list = Exits(r.Context());
        if (!list) return ErrorReply(502, UserText(list.error()));
        return WriteJSON(200, control::ExitList{.exits = std::move(*list)});
      },
      {.time_limit = 20s});
  routes.Post<control::Exit>("/exit", {.limit = kSmallBody}, {.time_limit = 45s},
                             [this, &routes](RouteRequest& r, control::Exit& body) {
                               // A default-constructed Exit is accepted too: it leaves no public
                               // server running.
                               if (auto done = SetExit(r.Context(), body); !done) {
                                 return ErrorReply(502, UserText(done.error()));
                               }
                               // Reached only after SetExit succeeded; `routes` is captured by
                               // reference and must outlive this handler.
                               return routes.StatusReply();
                             });
}

}  // namespace tarn::client
