// The route table the HTTP server is built from: a method and a path pattern per handler.
// A pattern is a path whose segments may be "{name}" (any one segment, put in params) or, as
// the last one, "{name...}" (the rest of the path). Each route says how much of a body it
// reads and may check a request's headers before any of its body is read. Routes are added
// before serving starts; serving is safe from several threads at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/control/http.h"

namespace tarn::controlserver {

using Handler = std::function<HttpResponse(HttpRequest&)>;
// A check of a request's line and headers: a refusal, or none to read the body and serve it.
using HeaderCheck = std::function<std::optional<HttpResponse>(const HttpRequest&)>;

struct RouteLimits {
  size_t max_body = kDefaultMaxBody;
  HeaderCheck check;  // none: every request reads its body
  // A request that passes the check carries a valid credential (a node's token): its body
  // may take the room that the server keeps for such requests.
  bool check_authenticates = false;
};

class Router : public HttpService {
 public:
  void Add(std::string method, std::string_view pattern, Handler handler, RouteLimits limits = {});

  // The matching route's limit and the outcome of its check; an unknown route reads up to
  // the default, so that its answer (404 or 405) comes from Serve.
  BodyPlan Plan(const HttpRequest& head) const override;
  // The answer of the matching route; 404 for an unknown path, 405 for a known path with
  // another method. Fills req.params.
  HttpResponse Serve(HttpRequest& req) const override;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
    RouteLimits limits;
  };
  static bool Match(const Route& route, std::string_view path, HttpRequest* req);
  std::vector<Route> routes_;
};

}  // namespace tarn::controlserver
