/*
 * Finds the handler for a request by comparing paths segment by segment. Add splits a pattern into
 * segments once, while a request's path is split anew at each comparison. Plan and Serve scan the
 * routes in the order they were added, so the first fit wins. Both compare without touching the
 * request, and Serve fills its params only for the route whose method fits too.
 */
#include "tools/control/router.h"

#include <fmt/format.h>

namespace tarn::controlserver {
namespace {

// Empty segments are dropped: "/a//b/" gives {"a", "b"}, and "/" gives none.
std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) out.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

bool IsParam(std::string_view seg) {
  return seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
}

std::string_view ParamName(std::string_view seg) { return seg.substr(1, seg.size() - 2); }

}  // namespace

void Router::Add(std::string method, std::string_view pattern, Handler handler,
                 RouteLimits limits) {
  routes_.push_back(
      Route{std::move(method), Split(pattern), std::move(handler), std::move(limits)});
}

bool Router::Match(const Route& route, std::string_view path, HttpRequest* req) {
  const std::vector<std::string> parts = Split(path);
  const auto& segs = route.segments;
  for (size_t i = 0; i < segs.size(); ++i) {
    const std::string_view seg = segs[i];
    // This stands before the length check, so the rest may be empty: "/download" fits
    // "/download/{file...}" with file "".
    if (IsParam(seg) && ParamName(seg).ends_with("...")) {
      if (req != nullptr) {
        std::string rest;
        for (size_t k = i; k < parts.size(); ++k) rest += (k > i ? "/" : "") + parts[k];
        std::string_view name = ParamName(seg);
        name.remove_suffix(3);
        req->params.insert_or_assign(std::string(name), std::move(rest));
      }
      return true;
    }
    if (i >= parts.size()) return false;
    if (IsParam(seg)) {
      if (req != nullptr) req->params.insert_or_assign(std::string(ParamName(seg)), parts[i]);
    } else if (seg != parts[i]) {
      return false;
    }
  }
  // The loop looks only as far as the pattern goes, so a longer path is refused here.
  return parts.size() == segs.size();
}

BodyPlan Router::Plan(const HttpRequest& head) const {
  for (const Route& r : routes_) {
    if (r.method != head.method || !Match(r, head.path, nullptr)) continue;
    BodyPlan plan{.max_body = r.limits.max_body};
    if (r.limits.check) {
      plan.refusal = r.limits.check(head);
      plan.authenticated = r.limits.check_authenticates && !plan.refusal;
    }
    return plan;
  }
  return BodyPlan{};
}

HttpResponse Router::Serve(HttpRequest& req) const {
  bool path_known = false;
  for (const Route& r : routes_) {
    if (!Match(r, req.path, nullptr)) continue;
    if (r.method != req.method) {
      // A later route may have this path with the right method, so 405 waits until the scan ends.
      path_known = true;
      continue;
    }
    Match(r, req.path, &req);
    return r.handler(req);
  }
  if (path_known) return ErrorReply(405, fmt::format("method {} not allowed here", req.method));
  return ErrorReply(404, "not found");
}

}  // namespace tarn::controlserver
