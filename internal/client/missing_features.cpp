#include "internal/client/missing_features.h"


#include <fmt/format.h>

#include "internal/client/local_api_routes.h"

namespace tarn::client {
namespace {

base::Error NotBuilt(std::string_view what) {
  return base::Error(fmt::format("{} not part of this build", what));
}

// A missing feature's routes: each answers, whatever it is sent, with the status its
// failures have (501 for a route that never fails) and the sentence saying what is missing.
struct MissingRoute {
  std::string_view method, path;
  int status;
};
void AddMissingRoutes(ApiRoutes& routes, const base::Error& why,
                      std::initializer_list<MissingRoute> list) {
  for (const MissingRoute& m : list) {
    routes.Missing(std::string(m.method), std::string(m.path), m.status, why);
  }
}

// This build never set a firewall rule, so there is none to remove.
class NoFileSharing : public FileSharing {
 public:
  base::Result<void> Apply(bool on) override {
    if (!on) return {};
    return base::Fail(NotBuilt("file sharing is"));
  }
  FileShareStatus View(const State* st) override {
    return {.enabled = st != nullptr && st->file_share_on};
  }
  void AddRoutes(ApiRoutes& routes) override {
    AddMissingRoutes(routes, NotBuilt("file sharing is"), {{"POST", "/fileshare", 409}});
  }
};

// The saved programs are listed, each saying that nothing serves it.
class NoSharedPrograms : public SharedPrograms {
 public:
  void StartServing(const State&, const net::Addr&) override {}
  void StopServing() override {}
  std::optional<std::vector<ServiceStatus>> View(const State* st) override {
    if (st == nullptr) return std::nullopt;
    std::vector<ServiceStatus> out;
    for (const control::Service& svc : st->services) {
      out.push_back({.service = svc,
                     .address = svc.Address(st->node_ip),
                     .error = NotBuilt("sharing programs is").Text()});
    }
    return out;
  }
  void AddRoutes(ApiRoutes& routes) override {
    AddMissingRoutes(routes, NotBuilt("sharing programs is"),
                     {{"POST", "/services/add", 409}, {"POST", "/services/remove", 409}});
  }
};

}  // namespace

std::shared_ptr<FileSharing> MissingFileSharing(const FeatureEnv&) {
  return std::make_shared<NoFileSharing>();
}
std::shared_ptr<SharedPrograms> MissingSharedPrograms(const FeatureEnv&) {
  return std::make_shared<NoSharedPrograms>();
}

}  // namespace tarn::client
