// How the local API's routes are written. Every route is a thin adapter: it reads and checks
// its JSON body, gives the operation its time limit, calls one operation and answers with a
// fresh view or an error record. The daemon's core and each feature add their own routes
// through an ApiRoutes, in the order of the table (daemon_routes.cpp).
//
//   routes.Post<ViaRequest>("/via", {.limit = kSmallBody}, {.time_limit = 45s},
//                           [&](RouteRequest& r, ViaRequest& body) {
//                             if (auto done = via.Set(r.Context(), body.id); !done) {
//                               return ErrorReply(502, UserText(done.error()));
//                             }
//                             return routes.StatusReply();
//                           });
//
// Thread-safety: routes are added before the server starts; their functions then run from
// any number of request tasks at once and must guard what they share.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/client/localapi/http.h"
#include "internal/client/localapi/router.h"

namespace tarn::client {

// Body limits: 4 KiB for most routes, larger for the few that carry more.
inline constexpr size_t kSmallBody = 4 << 10;
inline constexpr size_t kMediumBody = 16 << 10;
inline constexpr size_t kLargeBody = 64 << 10;
inline constexpr size_t kHugeBody = 1 << 20;

inline constexpr std::string_view kInvalidJSON = "invalid JSON";

// How a route reads its body.
struct BodyRule {
  size_t limit = kSmallBody;
  // The error text of a body that does not read or decode.
  std::string_view invalid = kInvalidJSON;
};

struct RouteOptions {
  // Added to the request's context for the operation; none: the request's own.
  std::optional<base::Duration> time_limit;
  // Who may call it; none: the router's rule (a GET route is a view, any other acts).
  std::optional<Access> access;
};

// What a route's function is given.
class RouteRequest {
 public:
  RouteRequest(ApiCall& call, std::optional<base::Duration> time_limit, base::Clock& clock)
      : call(call), time_limit_(time_limit), clock_(clock) {}
  ~RouteRequest();
  RouteRequest(const RouteRequest&) = delete;
  RouteRequest& operator=(const RouteRequest&) = delete;

  ApiCall& call;
  // The request's context, which ends when the caller disconnects, with the route's time
  // limit. Watching for the caller's end starts at the first use: a route that never waits
  // need not ask.
  const base::Context& Context();

 private:
  std::optional<base::Duration> time_limit_;
  base::Clock& clock_;
  std::optional<base::Context> ctx_;
  base::CancelFn cancel_;
};

using RouteFn = std::function<ApiReply(RouteRequest& request)>;
template <class T>
using BodyRouteFn = std::function<ApiReply(RouteRequest& request, T& body)>;

// The first JSON value of a body as a record: members it does not name are ignored, missing
// ones keep their defaults, a member of the wrong type fails the whole body.
template <class T>
base::Result<T> DecodeBody(std::string_view body);

class ApiRoutes {
 public:
  // `status` answers with the current status record (the reply of most actions), with its
  // secrets or without; time limits run on `clock`.
  ApiRoutes(Router& router, std::function<ApiReply(bool with_secrets)> status, base::Clock& clock)
      : router_(router), status_(std::move(status)), clock_(clock) {}

  void Get(std::string path, RouteFn fn, RouteOptions opts = {});
  void Post(std::string path, RouteFn fn, RouteOptions opts = {});
  // A POST route whose body is one JSON record; a body that does not read or decode gets 400
  // with the rule's text and the function is not called.
  template <class T>
  void Post(std::string path, BodyRule rule, RouteOptions opts, BodyRouteFn<T> fn);
  // A route with a handler of its own (files, the WebSocket).
  void Handle(std::string method, std::string path, ApiHandler handler,
              std::optional<Access> access = std::nullopt);

  // 200 with the current status record, for a caller who may act (the answer of actions).
  ApiReply StatusReply() const { return status_(true); }
  // 200 with the current status record as this caller may see it: the secrets only for a
  // caller who may act.
  ApiReply StatusReplyFor(const Caller& caller) const { return status_(caller.MayAct()); }
  base::Clock& Clock() const { return clock_; }

 private:
  ApiHandler Wrap(RouteFn fn, RouteOptions opts) const;

  Router& router_;
  std::function<ApiReply(bool with_secrets)> status_;
  base::Clock& clock_;
};

// ---- Implementation of the templates.

base::Result<boost::json::value> ParseFirstValue(std::string_view body);

template <class T>
base::Result<T> DecodeBody(std::string_view body) {
  auto value = ParseFirstValue(body);
  if (!value) return base::Fail(value.error());
  T out{};
  if (auto r = base::json::FromValue(*value, out); !r) return base::Fail(r.error());
  return out;
}

template <class T>
void ApiRoutes::Post(std::string path, BodyRule rule, RouteOptions opts, BodyRouteFn<T> fn) {
  Post(
      std::move(path),
      [rule, fn = std::move(fn)](RouteRequest& request) -> ApiReply {
        auto body = request.call.ReadBody(rule.limit);
        if (!body) return ErrorReply(400, rule.invalid);
        auto record = DecodeBody<T>(*body);
        if (!record) return ErrorReply(400, rule.invalid);
        return fn(request, *record);
      },
      opts);
}

}  // namespace tarn::client
