#include "internal/client/daemon.h"

#include <chrono>

namespace tarn::client {
namespace {

// A stopped daemon is final: nothing starts or comes up again.
constexpr base::ErrorKind ErrStopped{"daemon: stopped"};

Config withDefaults(Config cfg) {
  if (cfg.MTU <= 0) cfg.MTU = kDefaultMTU;
  if (cfg.TUNName.empty()) cfg.TUNName = kDefaultTUNName;
  return cfg;
}

}  // namespace

std::shared_ptr<Daemon> Daemon::New(std::optional<State> state, Config cfg) {
  return std::shared_ptr<Daemon>(new Daemon(std::move(state), std::move(cfg)));
}

Daemon::Daemon(std::optional<State> state, Config config) : cfg(withDefaults(std::move(config))) {
  if (state) {
    st = std::make_shared<State>(std::move(*state));
    api = control::NewClient(st->server_url);
  }
}

base::Result<void> Daemon::Start(const base::Context& parent) {
  base::Context daemon_ctx = base::Context::Background();
  {
    std::lock_guard lock(mu);
    if (stopRequested) return base::Fail(base::Error(ErrStopped));
    if (started) return base::Fail(base::Error("daemon: started already"));
    started = true;
    auto [c, cancel_fn] = base::WithCancel(parent);
    daemon_ctx = c;
    ctx = c;
    cancel = cancel_fn;
  }

  if (!cfg.LocalAPI.empty()) {
    auto srv = newLocalServer(cfg.LocalAPI);
    if (!srv) {
      cfg.logf("local API disabled: {}", srv.error());
    } else {
      std::unique_lock lock(mu);
      apiSrv = *srv;
      if (stopRequested) {  // Stop came meanwhile and found no server to close
        lock.unlock();
        (*srv)->Close();
      }
    }
  }

  auto self = shared_from_this();
  base::StartTask("daemon: stop when done", [self, c = daemon_ctx] {
    c.Wait();
    self->Stop();
  });
  base::StartTask("backup", [self, c = daemon_ctx] { self->backupLoop(c); });
  base::StartTask("update", [self, c = daemon_ctx] { self->updateLoop(c); });
  base::StartTask("antivirus", [self, c = daemon_ctx] { self->avLoop(c); });
  base::StartTask("file sharing", [self, s = currentState()] { self->syncFileShare(s); });

  if (currentState()) return Up();
  cfg.logf("idle: no identity yet, waiting for login");
  if (cfg.Anonymous) startAnonLoop();
  return {};
}

void Daemon::Stop() {
  {
    std::unique_lock stop_lock(stopMu);
    if (stopPhase == StopPhase::kRunning && stopper == std::this_thread::get_id()) return;
    if (stopPhase != StopPhase::kNotYet) {
      stopped.wait(stop_lock, [this] { return stopPhase == StopPhase::kDone; });
      return;
    }
    stopPhase = StopPhase::kRunning;
    stopper = std::this_thread::get_id();
  }
  base::CancelFn cancel_ctx;
  std::shared_ptr<LocalServer> srv;
  {
    std::lock_guard lock(mu);
    stopRequested = true;
    cancel_ctx = cancel;
    srv = apiSrv;
  }
  if (cancel_ctx) cancel_ctx();
  Down();
  if (srv) srv->Close();
  {
    std::lock_guard stop_lock(stopMu);
    stopPhase = StopPhase::kDone;
  }
  stopped.notify_all();
}

void Daemon::Wait() {
  std::unique_lock stop_lock(stopMu);
  stopped.wait(stop_lock, [this] { return stopPhase == StopPhase::kDone; });
}

bool Daemon::WaitFor(base::Duration limit) {
  std::unique_lock stop_lock(stopMu);
  return stopped.wait_for(stop_lock, limit, [this] { return stopPhase == StopPhase::kDone; });
}

base::Result<void> Daemon::Up() {
  std::lock_guard lock(life);
  return upLocked();
}

void Daemon::Down() {
  std::lock_guard lock(life);
  downLocked();
}

base::Result<void> Daemon::upLocked() {
  std::shared_ptr<State> state;
  {
    std::lock_guard lock(mu);
    if (stopRequested) return base::Fail(base::Error(ErrStopped));
    if (meshUp) return {};
    state = st;
  }
  if (!state) return base::Fail(base::Error(errNotLoggedIn));
  if (auto r = bringUp(state); !r) {
    setError(r.error());
    return r;
  }

  auto [sync_ctx, sync_cancel] = base::WithCancel(daemonContext());
  auto self = shared_from_this();
  base::Task loop = base::StartTask("sync", [self, c = sync_ctx] { self->syncLoop(c); });
  uint32_t via = 0;
  int64_t exit_id = 0;
  {
    std::lock_guard lock(mu);
    meshUp = true;
    upCancel = sync_cancel;
    upDone = loop;
    via = state->via;
    exit_id = state->exit.id;
  }
  routeChanged();
  if (via != 0) {
    std::lock_guard lock(viaMu);
    if (auto r = viaUpLocked(); !r) cfg.logf("use network: {}", r.error());
  }
  {
    std::lock_guard lock(exitMu);
    if (exit_id != 0) {
      if (auto r = exitUpLocked(daemonContext()); !r) cfg.logf("public server: {}", r.error());
    }
  }
  return {};
}

void Daemon::downLocked() {
  base::CancelFn loop_cancel;
  base::Task loop;
  {
    std::lock_guard lock(mu);
    loop_cancel = std::exchange(upCancel, nullptr);
    loop = std::exchange(upDone, base::Task{});
  }
  if (loop_cancel) {
    loop_cancel();
    loop.Wait();  // returns at once when Down runs inside the loop itself
  }
  {
    std::lock_guard lock(viaMu);
    viaDownLocked();
  }
  {
    std::lock_guard lock(exitMu);
    exitDownLocked();
  }
  teardown();
  std::lock_guard lock(mu);
  meshUp = false;
}

void Daemon::setError(const std::optional<base::Error>& err) {
  std::lock_guard lock(mu);
  if (err) {
    lastError = err->Text();
    return;
  }
  lastError.clear();
  failSince = base::Time{};
  lastSync = cfg.clock().Now();
}

base::Context Daemon::daemonContext() {
  std::lock_guard lock(mu);
  return ctx ? *ctx : base::Context::Background();
}

std::shared_ptr<State> Daemon::currentState() {
  std::lock_guard lock(mu);
  return st;
}

std::string Daemon::defaultServerURL() {
  {
    std::lock_guard lock(mu);
    if (st && !st->server_url.empty()) return st->server_url;
  }
  if (!cfg.DefaultServerURL.empty()) return cfg.DefaultServerURL;
  return std::string(kBuiltinServerURL);
}

base::Result<MeshConn> Daemon::tarnDial(const base::Context& dial_ctx, std::string_view ip,
                                        uint16_t port) {
  if (cfg.TarnDial) return cfg.TarnDial(dial_ctx, ip, port);
  return dialSystemTCP(dial_ctx, ip, port, kMeshDialLimit);
}

base::Result<std::shared_ptr<MeshListener>> Daemon::tarnListen(std::string_view ip,
                                                               uint16_t port) {
  if (cfg.TarnListen) return cfg.TarnListen(ip, port);
  return listenSystemTCP(ip, port);
}

}  // namespace tarn::client
