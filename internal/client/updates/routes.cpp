// The local API's update routes: the view, a check now, an install started in the background,
// the automatic-update switch, and the dump of every task's stack for support.
#include <chrono>

#include "internal/base/json.h"
#include "internal/client/localapi/records.h"
#include "internal/client/localapi/routes.h"
#include "internal/client/stack_dump.h"
#include "internal/client/updates/feature.h"
#include "internal/client/user_text.h"

namespace tarn::client {
namespace {

using namespace std::chrono_literals;

// How long an install request waits before it answers, so that the view it gives shows the
// download under way.
constexpr base::Duration kInstallGrace = 300ms;

// A failed check: its text, and the view the check left.
struct CheckFailure {
  std::string error;
  UpdateStatus update;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("error", self.error);
    v("update", self.update);
  }
};

}  // namespace

void UpdateFeature::AddRoutes(ApiRoutes& routes) {
  routes.Get("/update", [this](RouteRequest&) { return WriteJSON(200, updater_.View()); });
  routes.Post("/update/check", [this](RouteRequest& r) {
    auto checked = updater_.CheckUpdate(r.Context());
    if (checked.error) {
      return WriteJSON(
          502, CheckFailure{.error = UserText(*checked.error), .update = std::move(checked.view)});
    }
    return WriteJSON(200, checked.view);
  });
  routes.Post("/update/install", [this, &clock = routes.Clock()](RouteRequest& r) {
    // A refusal is the caller's answer; a failure after the start is only logged.
    if (auto started = updater_.StartInstall("update"); !started) {
      return ErrorReply(409, UserText(started.error()));
    }
    (void)clock.Sleep(r.Context(), kInstallGrace);
    return WriteJSON(200, updater_.View());
  });
  routes.Get("/debug/stacks", [](RouteRequest&) {
    return ApiReply{.status = 200,
                    .content_type = "text/plain; charset=utf-8",
                    .headers = {{"X-Content-Type-Options", "nosniff"}},
                    .body = Stacks()};
  });
  routes.Post<AutoRequest>("/update/auto", {}, {}, [this](RouteRequest&, AutoRequest& body) {
    if (auto done = updater_.SetAutoUpdate(body.automatic); !done) {
      return ErrorReply(409, done.error().Text());
    }
    return WriteJSON(200, updater_.View());
  });
}

}  // namespace tarn::client
