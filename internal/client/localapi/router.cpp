#include "internal/client/localapi/router.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

namespace tarn::client {
namespace {

// "/a/b" -> {"a", "b"}; "/" -> {}.
std::vector<std::string_view> Elements(std::string_view path) {
  std::vector<std::string_view> out;
  if (path == "/" || path.empty()) return out;
  path.remove_prefix(path.front() == '/' ? 1 : 0);
  while (true) {
    const size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool Wildcard(std::string_view element) {
  return element.size() > 2 && element.front() == '{' && element.back() == '}';
}

bool MethodServes(std::string_view route_method, std::string_view method) {
  return route_method == method || (route_method == "GET" && method == "HEAD");
}

}  // namespace

void Router::Handle(std::string method, std::string pattern, ApiHandler handler,
                    std::optional<Access> access) {
  for (const Route& r : routes_) {
    if (r.method == method && r.pattern == pattern) {
      std::fprintf(stderr, "local API: route %s %s added twice\n", method.c_str(),
                   pattern.c_str());
      std::abort();
    }
  }
  const Access given = access.value_or(method == "GET" ? Access::kView : Access::kAct);
  Route route{std::move(method), std::move(pattern), {}, std::move(handler), given};
  for (std::string_view e : Elements(route.pattern)) route.elements.emplace_back(e);
  routes_.push_back(std::move(route));
}

int Router::Fit(const Route& route, std::string_view path,
                std::vector<std::pair<std::string, std::string>>* values) {
  if (route.elements.empty()) return 1;  // "/" takes every path
  const auto parts = Elements(path);
  if (parts.size() != route.elements.size()) return 0;
  int fit = 2;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& want = route.elements[i];
    if (Wildcard(want)) {
      if (parts[i].empty()) return 0;
      if (values != nullptr) values->emplace_back(want.substr(1, want.size() - 2), parts[i]);
    } else if (want == parts[i]) {
      fit += 2;
    } else {
      return 0;
    }
  }
  return fit;
}

ApiReply Router::Serve(ApiCall& call) const {
  const std::string& path = call.Path();
  const Route* best = nullptr;
  int best_fit = 0;
  std::set<std::string> allowed;
  for (const Route& r : routes_) {
    const int fit = Fit(r, path, nullptr);
    if (fit == 0) continue;
    if (!MethodServes(r.method, call.Method())) {
      allowed.insert(r.method);
      if (r.method == "GET") allowed.insert("HEAD");
      continue;
    }
    if (fit > best_fit) {
      best = &r;
      best_fit = fit;
    }
  }
  if (best != nullptr) {
    if (best->access == Access::kAct && !call.caller.MayAct()) {
      return ErrorReply(403, kOnlyOwners);
    }
    call.path_values.clear();
    Fit(*best, path, &call.path_values);
    return best->handler(call);
  }
  if (allowed.empty()) return PlainText(404, "404 page not found");
  ApiReply reply = PlainText(405, "Method Not Allowed");
  reply.headers.emplace_back("Allow", fmt::format("{}", fmt::join(allowed, ", ")));
  return reply;
}

std::vector<std::string> Router::Patterns() const {
  std::vector<std::string> out;
  for (const Route& r : routes_) out.push_back(r.method + " " + r.pattern);
  return out;
}

}  // namespace tarn::client
