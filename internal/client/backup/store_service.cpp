// The store service: other devices' backups kept in a folder of this PC and served over the
// store protocol on TCP 41822 of the mesh address, to the devices of this network only.
#include <filesystem>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/client/backup/as_user.h"
#include "internal/client/backup/feature.h"
#include "internal/client/errors.h"
#include "internal/net/ip_addr.h"

namespace tarn::client {

namespace fs = std::filesystem;

namespace {

constexpr base::Duration kFirstRetry = std::chrono::seconds(2);
constexpr base::Duration kLongRetry = std::chrono::seconds(30);

}  // namespace

void BackupFeature::StoreService::Set(bool on, std::string text) {
  std::lock_guard lock(mu);
  listening = on;
  error = std::move(text);
}

void BackupFeature::StartServing(const State& st, const net::Addr& mesh_ip) {
  {
    std::lock_guard lock(mu_);
    mesh_up_ = true;
    mesh_ip_ = mesh_ip.String();
  }
  if (st.backup_store.enabled) StartStore(st, mesh_ip.String());
}

void BackupFeature::StopServing() {
  {
    std::lock_guard lock(mu_);
    mesh_up_ = false;
  }
  StopStore();
}

base::Result<void> BackupFeature::SetStore(const StoreSettings& request,
                                           const std::optional<platform::Account>& as) {
  auto st = host_.CurrentState();
  if (!st) return base::Fail(base::Error(ErrNotLoggedIn));
  std::string path(base::TrimSpace(request.path));
  // A folder the user names is used as that user; the default one, in the service's own
  // folder, as the service.
  std::optional<platform::Account> user = path.empty() ? std::nullopt : as;
  if (request.enabled) {
    if (st->anonymous) {
      return base::Fail(NeedsAccount("use this"));
    }
    if (path.empty()) path = DefaultStorePath();
    path = CleanPath(path);
    if (!fs::path(path).is_absolute()) {
      return base::Fail(
          base::Error("the backup folder must be a full path, such as D:\\NEXLOR Tarn Backups"));
    }
    auto ready = platform::AsAccount(user, [&]() -> base::Result<void> {
      if (auto made = MakeFolder(path, 0700); !made) return made;
      return WriteTest(path);
    });
    if (!ready) return ready;
  }
  const int64_t lock_days = std::clamp<int64_t>(request.lock_days, -1, 365);
  if (auto saved = host_.ChangeState([&](State& s) {
        s.backup_store = {.enabled = request.enabled,
                          .path = path,
                          .lock_days = lock_days,
                          .chosen_by = ChosenBy(user)};
      });
      !saved) {
    return saved;
  }
  StopStore();
  if (!request.enabled) return {};
  std::string ip;
  {
    std::lock_guard lock(mu_);
    if (!mesh_up_) return {};
    ip = mesh_ip_;
  }
  if (auto now = host_.CurrentState(); now) StartStore(*now, ip);
  return {};
}

void BackupFeature::StartStore(const State& st, const std::string& mesh_ip) {
  std::lock_guard lock(mu_);
  if (store_ || stopping_) return;
  auto svc = std::make_shared<StoreService>();
  auto [ctx, cancel] = base::WithCancel(ctx_);
  svc->cancel = cancel;
  svc->root = st.backup_store.path;
  svc->lock_days = StoreLockDays(st.backup_store.lock_days);
  svc->user = st.backup_store.chosen_by;
  auto server = std::make_shared<backup::Server>(backup::ServerConfig{
      .root = svc->root,
      .auth = [this](const backup::StoreRequest& r, uint32_t id) { return Authorize(r, id); },
      .clock = &clock_,
      .log = config_.log,
  });
  server->SetLock(std::chrono::hours(24) * svc->lock_days);
  svc->task = base::StartTask("backup store", [this, ctx, svc, server, mesh_ip] {
    Serve(ctx, svc, server, mesh_ip);
  });
  store_ = std::move(svc);
}

void BackupFeature::StopStore() {
  std::shared_ptr<StoreService> svc;
  {
    std::lock_guard lock(mu_);
    svc.swap(store_);
  }
  if (!svc) return;
  svc->cancel();
  svc->task.Wait();
}

// Listens and serves until the context ends, listening again after a failure: 2 s at first,
// doubled after each failed listen while under 30 s. The folder is used as the user who chose
// it, by this task and by the tasks it starts for each connection.
void BackupFeature::Serve(const base::Context& ctx, const std::shared_ptr<StoreService>& svc,
                          const std::shared_ptr<backup::Server>& server,
                          const std::string& mesh_ip) {
  auto user = AccountOf(svc->user);
  std::optional<platform::ActAs> acting;
  if (user && *user) {
    if (auto as = platform::ActAs::Enter(**user)) acting.emplace(std::move(*as));
    else user = base::Fail(as.error());
  }
  if (!user) {
    svc->Set(false, user.error().Text());
    config_.LogErrorf("backup store: {}", user.error());
    return;
  }
  base::Duration delay = kFirstRetry;
  while (!ctx.Done()) {
    auto listener = host_.TarnListen(mesh_ip, backup::kStorePort);
    if (!listener) {
      svc->Set(false, listener.error().Text());
      if (!clock_.Sleep(ctx, delay)) return;
      if (delay < kLongRetry) delay *= 2;
      continue;
    }
    svc->Set(true, {});
    config_.Logf("backup store: keeping other devices' backups in {}, listening on {}, locked for {} days",
                 svc->root, (*listener)->Addr(), svc->lock_days);
    std::optional<base::Error> failed;
    std::shared_ptr<MeshListener> l = *listener;
    const uint64_t closer = ctx.OnDone([l] { l->Close(); });
    server->Serve(ctx, [&](const base::Context& c) -> base::Result<backup::StoreConn> {
      auto caller = l->AcceptCaller(c);
      if (!caller) {
        failed = caller.error();
        return base::Fail(caller.error());
      }
      return backup::StoreConn{.stream = std::move(caller->conn), .remote = std::move(caller->remote)};
    });
    ctx.RemoveOnDone(closer);
    l->Close();
    svc->Set(false, {});
    if (ctx.Done()) return;
    svc->Set(false, failed ? failed->Text() : std::string("the store service stopped serving"));
    if (!clock_.Sleep(ctx, delay)) return;
  }
}

// Any device of the network may read; only the device itself may write to its source.
std::optional<std::string> BackupFeature::Authorize(const backup::StoreRequest& request,
                                                    uint32_t id) {
  auto remote = net::ParseAddrPort(request.remote);
  if (!remote) return std::nullopt;
  const std::string caller = remote->Addr().Unmap().String();
  auto st = host_.CurrentState();
  if (!st) return std::nullopt;
  for (const control::Node& peer : st->peers) {
    if (peer.ip != caller) continue;
    if (id != 0 && id != peer.id) return std::nullopt;
    return peer.name;
  }
  return std::nullopt;
}

}  // namespace tarn::client
