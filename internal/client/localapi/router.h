// The local API's route table: a method and a path pattern per handler. A pattern is an
// exact path, a path whose elements may be "{name}" (any one element, given to the handler
// as a path value), or "/", which takes every path that no other pattern of its method
// takes. A GET route also answers HEAD (the server leaves the body out). A path that only
// other methods have gets 405 with an Allow header listing them. A route that acts (every
// route but the GET views, unless it says otherwise) answers 403 to a caller who may only look
// (caller.h), before it reads anything of the request.
//
// Thread-safety: routes are added before serving starts; Serve may then run from any number
// of tasks at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/client/localapi/http.h"

namespace tarn::client {

// Who may call a route.
enum class Access {
  kView,  // anyone: a view without secrets
  kAct,   // a caller who may act (caller.h)
};

class Router {
 public:
  // Adds a route; without an access, a GET route is a view and any other acts. The same
  // method and pattern twice is a programming error and ends the program.
  void Handle(std::string method, std::string pattern, ApiHandler handler,
              std::optional<Access> access = std::nullopt);

  // The reply of the route that takes the request; fills call.path_values.
  ApiReply Serve(ApiCall& call) const;

  // "METHOD pattern" of every route, in the order they were added.
  std::vector<std::string> Patterns() const;

  // Keeps an object as long as the router, for routes that refer to it.
  void Keep(std::shared_ptr<void> object) { kept_.push_back(std::move(object)); }

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> elements;  // of the pattern; empty for "/"
    ApiHandler handler;
    Access access;
  };
  // How closely the route fits the path: 0 for no match, more for a closer fit.
  static int Fit(const Route& route, std::string_view path,
                 std::vector<std::pair<std::string, std::string>>* values);

  std::vector<Route> routes_;
  std::vector<std::shared_ptr<void>> kept_;
};

}  // namespace tarn::client
