#include "internal/client/missing_features.h"

#include <atomic>

#include <fmt/format.h>

#include "internal/client/peers.h"
#include "internal/version/version.h"

namespace tarn::client {
namespace {

base::Error NotBuilt(std::string_view what) {
  return base::Error(fmt::format("{} not part of this build", what));
}

class NoLocalAPI : public Feature {
 public:
  explicit NoLocalAPI(const Config& cfg) : cfg_(cfg) {}
  void Start(const base::Context&) override {
    if (!cfg_.local_api.empty()) cfg_.Logf("local API disabled: {}", NotBuilt("the local API is"));
  }

 private:
  const Config& cfg_;
};

// No scheduler and no store service; a key that a State from elsewhere still holds stays
// with this PC.
class NoBackup : public Backup {
 public:
  void StartServing(const State&, const net::Addr&) override {}
  void StopServing() override {}
  base::Result<void> EscrowKey(const base::Context&, const State&,
                               const control::Client&) override {
    return base::Fail(NotBuilt("backup is"));
  }
};

class NoUpdates : public Updates {
 public:
  void NoteLatest(const std::string&) override {}
  UpdateStatus View(const State* st) override {
    return {.current = ProgramVersion(), .automatic = st != nullptr && st->update.automatic};
  }
};

// Reports nothing and carries no command out (so the control server keeps it pending).
class NoAntivirus : public Antivirus {
 public:
  explicit NoAntivirus(const Config& cfg) : cfg_(cfg) {}
  Heartbeat Beat() override { return {}; }
  void Command(const std::optional<control::AVCommand>& cmd) override {
    if (!cmd || cmd->id == told_.exchange(cmd->id)) return;
    cfg_.Logf("antivirus: command {} ({}) not carried out: {}", cmd->id, cmd->kind,
              NotBuilt("antivirus care is"));
  }

 private:
  const Config& cfg_;
  std::atomic<int64_t> told_{0};
};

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
};

class NoInternetAddress : public InternetAddress {
 public:
  void RouteChanged() override {}
  Found Internet() override { return {}; }
  void Refresh() override {}
};

class NoVia : public Via {
 public:
  base::Result<void> Up() override { return base::Fail(NotBuilt("using another device's network is")); }
  void Down() override {}
  void Maintain(const State&) override {}
  std::optional<ViaStatus> View(const State* st) override {
    if (st == nullptr || st->via == 0) return std::nullopt;
    const control::Node* node = PeerByID(st->peers, st->via);
    return ViaStatus{.device = node != nullptr ? *node : control::Node{.id = st->via},
                     .error = NotBuilt("using another device's network is").Text()};
  }
};

class NoPublicServer : public PublicServer {
 public:
  base::Result<void> Up(const base::Context&) override {
    return base::Fail(NotBuilt("a public server is"));
  }
  void Down() override {}
  int64_t RunningID() override { return 0; }
  void Maintain(const base::Context&, const State&) override {}
  std::optional<ExitStatus> View(const State* st) override {
    if (st == nullptr || st->exit.id == 0) return std::nullopt;
    return ExitStatus{.location = st->exit, .error = NotBuilt("a public server is").Text()};
  }
};

// No listener, no PIN and no outgoing sessions.
class NoRemoteDesktop : public RemoteDesktop {
 public:
  void StartServing(const State&, const net::Addr&) override {}
  void StopServing() override {}
  void EndAllOut() override {}
  std::vector<control::Session> MergeSessions(std::vector<control::Session> from_server) override {
    return from_server;
  }
  std::optional<control::PINProof> PinProof() override { return std::nullopt; }
  RemoteStatus View(const State* st) override {
    if (st == nullptr) return {};
    return {.enabled = st->remote_on, .unattended = st->remote_unattended};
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
};

}  // namespace

std::shared_ptr<Feature> MissingLocalAPI(const FeatureEnv& env) {
  return std::make_shared<NoLocalAPI>(env.config);
}
std::shared_ptr<Backup> MissingBackup(const FeatureEnv&) { return std::make_shared<NoBackup>(); }
std::shared_ptr<Updates> MissingUpdates(const FeatureEnv&) {
  return std::make_shared<NoUpdates>();
}
std::shared_ptr<Antivirus> MissingAntivirus(const FeatureEnv& env) {
  return std::make_shared<NoAntivirus>(env.config);
}
std::shared_ptr<FileSharing> MissingFileSharing(const FeatureEnv&) {
  return std::make_shared<NoFileSharing>();
}
std::shared_ptr<InternetAddress> MissingInternetAddress(const FeatureEnv&) {
  return std::make_shared<NoInternetAddress>();
}
std::shared_ptr<Via> MissingVia(const FeatureEnv&) { return std::make_shared<NoVia>(); }
std::shared_ptr<PublicServer> MissingPublicServer(const FeatureEnv&) {
  return std::make_shared<NoPublicServer>();
}
std::shared_ptr<RemoteDesktop> MissingRemoteDesktop(const FeatureEnv&) {
  return std::make_shared<NoRemoteDesktop>();
}
std::shared_ptr<SharedPrograms> MissingSharedPrograms(const FeatureEnv&) {
  return std::make_shared<NoSharedPrograms>();
}

}  // namespace tarn::client
