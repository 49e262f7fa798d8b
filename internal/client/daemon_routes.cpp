// The local API's route table: the daemon's own routes and, at their places in the order,
// each feature's. Every route is a thin adapter around one operation.
#include <chrono>

#include "internal/base/strings.h"
#include "internal/client/daemon.h"
#include "internal/client/localapi/records.h"
#include "internal/client/localapi/routes.h"
#include "internal/client/localapi/web_routes.h"
#include "internal/client/user_text.h"

namespace tarn::client {
namespace {

using namespace std::chrono_literals;

// The status of a failure: a daemon that is stopping answers as a service going away, so that
// the caller tries again with the next one.
int FailureCode(const base::Error& err, int otherwise) {
  return base::Is(err, ErrStopped) ? 503 : otherwise;
}

// Status, login, logout, up and down.
void AddSessionRoutes(ApiRoutes& routes, const std::shared_ptr<Daemon>& d) {
  routes.Get("/status",
             [&routes](RouteRequest& r) { return routes.StatusReplyFor(r.call.caller); });
  routes.Post<LoginRequest>(
      "/login", {.limit = kMediumBody}, {.time_limit = 30s},
      [d, &routes](RouteRequest& r, LoginRequest& body) {
        // A request that cannot log in is refused before the mesh goes down for the attempt.
        if (base::TrimSpace(body.email).empty()) return ErrorReply(400, "email is required");
        if (body.password.empty()) return ErrorReply(400, "password is required");
        std::string server_url =
            body.server_url.empty() ? d->DefaultServerURL() : std::move(body.server_url);
        auto done = d->Login(r.Context(), std::move(server_url), std::move(body.email),
                             std::move(body.password), std::move(body.device_name));
        if (!done) return ErrorReply(FailureCode(done.error(), 502), done.error().Text());
        return routes.StatusReply();
      });
  // A failed logout still counts as done: what the daemon did is already done.
  routes.Post(
      "/logout",
      [d](RouteRequest& r) {
        auto done = d->Logout(r.Context());
        return WriteJSON(200, OKBody{.warning = done ? "" : done.error().Text()});
      },
      {.time_limit = 15s});
  routes.Post("/up", [d, &routes](RouteRequest&) {
    if (auto done = d->Up(); !done) {
      const int code =
          base::Is(done.error(), ErrNotLoggedIn) ? 409 : FailureCode(done.error(), 502);
      return ErrorReply(code, done.error().Text());
    }
    return routes.StatusReply();
  });
  routes.Post("/down", [d, &routes](RouteRequest&) {
    d->Down();
    return routes.StatusReply();
  });
}

void AddRenameRoute(ApiRoutes& routes, const std::shared_ptr<Daemon>& d) {
  routes.Post<NameRequest>("/rename", {}, {.time_limit = 20s},
                           [d, &routes](RouteRequest& r, NameRequest& body) {
                             if (auto done = d->Rename(r.Context(), body.name); !done) {
                               return ErrorReply(502, UserText(done.error()));
                             }
                             return routes.StatusReply();
                           });
}

// The caller has the answer before the service goes away.
void AddStopRoute(ApiRoutes& routes, const std::shared_ptr<Daemon>& d) {
  routes.Post("/stop", [d](RouteRequest&) {
    ApiReply reply = OKReply();
    reply.then = [d] { d->Stop(); };
    return reply;
  });
}

}  // namespace

void Daemon::AddLocalAPIRoutes(Router& router) {
  const std::shared_ptr<Daemon> self = shared_from_this();
  // Owned by the router's routes, which refer to it.
  auto routes = std::make_shared<ApiRoutes>(
      router,
      [self](bool with_secrets) {
        client::Status status = self->Status();
        if (!with_secrets) DropSecrets(status);
        return WriteJSON(200, status);
      },
      *cfg_.clock);
  ApiRoutes& r = *routes;
  AddSessionRoutes(r, self);
  features_.public_server->AddRoutes(r);  // GET /exits, POST /exit
  features_.via->AddRoutes(r);            // POST /via, POST /share
  features_.shared_programs->AddRoutes(r);  // POST /services/add, POST /services/remove
  features_.file_sharing->AddRoutes(r);   // POST /fileshare
  features_.remote->AddRoutes(r);         // POST /remote, /remote/pin, ..., GET /remote/view
  AddRenameRoute(r, self);
  features_.updates->AddRoutes(r);    // GET /update, POST /update/..., GET /debug/stacks
  features_.backup->AddRoutes(r);     // GET /backup, POST /backup/..., GET /backup/...
  features_.antivirus->AddRoutes(r);  // GET /antivirus, POST /antivirus/...
  AddStopRoute(r, self);
  AddWebRoutes(r);  // GET /vault/{file}, GET /logo-white.png, GET /favicon.ico, GET /
  router.Keep(std::move(routes));
}

}  // namespace tarn::client
