// The route table the HTTP server is built from: a method and a path pattern per handler.
// A pattern is a path whose segments may be "{name}" (any one segment, put in params) or, as
// the last one, "{name...}" (the rest of the path). Routes are added before serving starts;
// serving is safe from several threads at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/control/http.h"

namespace tarn::controlserver {

using Handler = std::function<HttpResponse(HttpRequest&)>;

class Router {
 public:
  void Add(std::string method, std::string_view pattern, Handler handler);

  // The answer of the matching route; 404 for an unknown path, 405 for a known path with
  // another method. Fills req.params.
  HttpResponse Serve(HttpRequest& req) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
  };
  static bool Match(const Route& route, std::string_view path, HttpRequest* req);
  std::vector<Route> routes_;
};

}  // namespace tarn::controlserver
