// The local API's backup routes: the view, the settings, backup now and cancel, the alert's
// acknowledgement, browsing and restore.
#include <chrono>

#include "internal/client/backup/feature.h"
#include "internal/client/backup/view_access.h"
#include "internal/client/localapi/records.h"
#include "internal/client/localapi/routes.h"
#include "internal/client/user_text.h"

namespace tarn::client {

using namespace std::chrono_literals;

namespace {

// The first value of a query; empty when missing.
std::string Query(const ApiCall& call, std::string_view name) {
  return QueryValue(call.RawQuery(), name);
}

// A query's source id; missing or malformed: 0.
uint32_t SourceQuery(const ApiCall& call) { return QueryUint32(Query(call, "source")); }

// Runs an operation with the account whose identity does the file work the caller asks for.
template <class F>
base::Result<void> ForCaller(RouteRequest& r, F&& operation) {
  auto as = r.call.caller.FileAccount();
  // A failed account lookup comes back in the operation's own result type, so a route has one
  // failure branch for both, and the operation does not run.
  if (!as) return base::Fail(as.error());
  return operation(*as);
}

// {"KEY": [...]}, an empty list when there is none.
template <class T>
ApiReply ListReply(std::string_view key, const std::vector<T>& items) {
  boost::json::object out;
  out[key] = items.empty() ? boost::json::value(boost::json::array()) : base::json::ToValue(items);
  return WriteJSON(200, boost::json::value(std::move(out)));
}

}  // namespace

// Strips a copy of the whole view for this caller; a route that sent View() itself would show
// paths the caller cannot reach. A caller with no known account loses every path HideUnreachable
// judges, while the chosen folders stay.
BackupView BackupFeature::ViewFor(const Caller& caller) {
  BackupView v = View();
  HideUnreachable(v, caller);
  return v;
}

// The handlers hold this, so the feature must outlive the routes. Those that change something
// answer with a fresh view, which saves the client a second request. A refusal is 400, but 409
// from run and 502 from the three lists.
void BackupFeature::AddRoutes(ApiRoutes& routes) {
  routes.Get("/backup", [this](RouteRequest& r) { return WriteJSON(200, ViewFor(r.call.caller)); });
  routes.Post<BackupRequest>("/backup/settings", {.limit = kLargeBody}, {.time_limit = 30s},
                             [this](RouteRequest& r, BackupRequest& body) {
                               auto done = ForCaller(r, [&](const auto& as) {
                                 return SetBackup(r.Context(), body, as);
                               });
                               if (!done) return ErrorReply(400, UserText(done.error()));
                               return WriteJSON(200, ViewFor(r.call.caller));
                             });
  routes.Post<StoreSettings>("/backup/store", {.limit = kMediumBody}, {},
                             [this](RouteRequest& r, StoreSettings& body) {
                               // The account is resolved even when the request turns the store
                               // off, so a failed lookup refuses that too. SetStore clamps
                               // lock_days to -1 to 365 (400 is saved as 365) and waits for a
                               // running store to end before it starts another. That one listens
                               // from its own task, so the reply may be built before it is up.
                               auto done = ForCaller(r, [&](const auto& as) {
                                 return SetStore(body, as);
                               });
                               if (!done) return ErrorReply(400, done.error().Text());
                               return WriteJSON(200, ViewFor(r.call.caller));
                             });
  routes.Post("/backup/run", [this](RouteRequest& r) {
    if (auto done = BackupNow(); !done) return ErrorReply(409, done.error().Text());
    return WriteJSON(200, ViewFor(r.call.caller));
  });
  routes.Post("/backup/cancel", [this](RouteRequest& r) {
    // No result is looked at, so the route answers 200 with the view even when nothing was
    // running.
    Cancel();
    return WriteJSON(200, ViewFor(r.call.caller));
  });
  routes.Get(
      "/backup/sources",
      [this](RouteRequest& r) {
        auto list = Sources(r.Context());
        if (!list) return ErrorReply(502, UserText(list.error()));
        return ListReply("sources", *list);
      },
      {.time_limit = 30s, .access = Access::kAct});
  routes.Get(
      "/backup/snapshots",
      [this](RouteRequest& r) {
        // source=abc counts as 0, like a missing source, and still goes to Snapshots; this route
        // refuses neither.
        auto list = Snapshots(r.Context(), SourceQuery(r.call));
        if (!list) return ErrorReply(502, UserText(list.error()));
        return ListReply("snapshots", *list);
      },
      {.time_limit = 30s, .access = Access::kAct});
  routes.Get(
      "/backup/browse",
      [this](RouteRequest& r) {
        // ForCaller gives back only success or failure and this route needs the list, so it
        // resolves the account itself. A missing snapshot or dir reaches Browse as empty text.
        auto as = r.call.caller.FileAccount();
        if (!as) return ErrorReply(502, UserText(as.error()));
        auto list = Browse(r.Context(), SourceQuery(r.call), Query(r.call, "snapshot"),
                           Query(r.call, "dir"), *as);
        if (!list) return ErrorReply(502, UserText(list.error()));
        return ListReply("entries", *list);
      },
      {.time_limit = 120s, .access = Access::kAct});
  routes.Post<RestoreRequest>("/backup/restore", {.limit = kHugeBody}, {.time_limit = 120s},
                              [this](RouteRequest& r, RestoreRequest& body) {
                                auto done = ForCaller(r, [&](const auto& as) {
                                  return StartRestore(r.Context(), body, as);
                                });
                                if (!done) return ErrorReply(400, UserText(done.error()));
                                return WriteJSON(200, ViewFor(r.call.caller));
                              });
  routes.Post("/backup/alert/ack", [this](RouteRequest& r) {
    if (auto done = AckAlert(); !done) return ErrorReply(400, UserText(done.error()));
    // The report sent with map requests drops a ransomware alert once it is acknowledged. Waking
    // the sync gets that out now rather than at its next turn, and only after AckAlert has
    // succeeded.
    host_.WakeSync();
    return WriteJSON(200, ViewFor(r.call.caller));
  });
}

}  // namespace tarn::client
