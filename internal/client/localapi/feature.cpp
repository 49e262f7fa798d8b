/*
 * Runs the local API's server for the daemon. Start parses the configured address, collects the
 * host's routes in a router, puts the NoCORS guard before it and listens. It leaves behind either
 * a server or a failure, both guarded by mu_, for the other methods to use.
 */
#include "internal/client/localapi/feature.h"

#include <mutex>

#include <fmt/format.h>

#include "internal/client/errors.h"
#include "internal/client/local_api_address.h"
#include "internal/client/localapi/caller.h"
#include "internal/client/localapi/guard.h"
#include "internal/client/localapi/router.h"
#include "internal/client/localapi/server.h"

namespace tarn::client {
namespace {

class LocalAPIFeature : public LocalAPI {
 public:
  explicit LocalAPIFeature(const FeatureEnv& env) : host_(env.host), cfg_(env.config) {}

  void Start(const base::Context&) override {
    // An empty setting turns the API off: no server, and no start failure either.
    if (cfg_.local_api.empty()) return;
    auto address = ParseLocalAPIAddress(cfg_.local_api);
    if (!address) {
      Failed(address.error());
      return;
    }
    auto router = std::make_shared<Router>();
    host_.AddLocalAPIRoutes(*router);
    // One finder of callers for the server's shares and the guard's rights.
    const FindCallerFn callers = SystemCallers(*cfg_.clock);
    // The handler's copy of the shared pointer keeps the router alive after Start returns.
    auto server = ApiServer::Listen(
        address->String(),
        NoCORS([router](ApiCall& call) { return router->Serve(call); }, callers),
        {.find_caller = callers, .log = cfg_.log});
    if (!server) {
      Failed(server.error());
      return;
    }
    std::lock_guard lock(mu_);
    server_ = std::move(*server);
  }

  void Stop() override {
    std::unique_ptr<ApiServer> server;
    {
      std::lock_guard lock(mu_);
      // Taken out under the lock but closed outside it, so Address need not wait for a slow close;
      // a second Stop finds null.
      server = std::move(server_);
    }
    if (server) server->Close();
  }

  std::optional<base::Error> StartFailure() override {
    std::lock_guard lock(mu_);
    return failure_;
  }

  std::string Address() override {
    std::lock_guard lock(mu_);
    return server_ ? server_->Address() : std::string();
  }

 private:
  // Call without mu_ held: it locks mu_ itself, and std::mutex is not recursive.
  void Failed(const base::Error& why) {
    cfg_.LogErrorf("local API disabled: {}", why);
    std::lock_guard lock(mu_);
    failure_ = base::Error(ErrNoLocalAPI, fmt::format("local API {}: {}", cfg_.local_api, why));
  }

  FeatureHost& host_;
  const Config& cfg_;
  std::mutex mu_;
  std::unique_ptr<ApiServer> server_;
  std::optional<base::Error> failure_;
};

}  // namespace

std::shared_ptr<LocalAPI> NewLocalAPI(const FeatureEnv& env) {
  return std::make_shared<LocalAPIFeature>(env);
}

}  // namespace tarn::client
