/*
 * Runs the life of a client daemon: it starts features, brings the mesh and its sync loop up and
 * down, and hands features guarded access to shared state. Start launches the features first, then
 * goes through Up to UpLocked, which builds the mesh from a copy of the State and then starts the
 * loop. DownLocked undoes this with the loop first, and StopOnce adds cancelling the context,
 * stopping the features in reverse and joining tasks. Work that may take long runs under life_ or
 * peers_mu_, while mu_ is taken in short blocks to copy or swap fields.
 */
#include "internal/client/daemon.h"

#include <algorithm>
#include <chrono>

#include "internal/control/bounds.h"

namespace tarn::client {
namespace {

// A zero or negative MTU counts as unset. The result initialises the const cfg_, so later code can
// use the clock without a null check.
Config WithDefaults(Config cfg) {
  if (cfg.mtu <= 0) cfg.mtu = kDefaultMTU;
  if (cfg.tun_name.empty()) cfg.tun_name = kDefaultTUNName;
  if (cfg.clock == nullptr) cfg.clock = &base::RealClock();
  return cfg;
}

// skip_netcfg wins even over a Netsh that was passed in; the null result is what the features then
// receive.
std::shared_ptr<netcfg::Netsh> NetshOf(const Config& cfg, std::shared_ptr<netcfg::Netsh> given) {
  if (cfg.skip_netcfg) return nullptr;
  if (given) return given;
  return netcfg::NewSystemNetsh();
}

}  // namespace

std::shared_ptr<Daemon> Daemon::New(std::optional<State> state, Config cfg, DaemonDeps deps) {
  return std::shared_ptr<Daemon>(new Daemon(std::move(state), std::move(cfg), std::move(deps)));
}

// NetshOf reads cfg_, which works because cfg_ is declared before netsh_ and so is initialised
// first.
Daemon::Daemon(std::optional<State> state, Config config, DaemonDeps deps)
    : cfg_(WithDefaults(std::move(config))), netsh_(NetshOf(cfg_, std::move(deps.netsh))) {
  if (state) {
    st_ = std::make_shared<State>(std::move(*state));
    api_ = control::NewClient(st_->server_url);
  }
  const FeatureFactory make = deps.features ? deps.features : MakeFeatures;
  // Made last, because the factory is handed this daemon as host and may find the State and client
  // already in place. No shared_ptr to the daemon exists yet, so shared_from_this cannot be used
  // from here.
  features_ = make(FeatureEnv{.host = *this, .config = cfg_, .netsh = netsh_.get()});
}

Daemon::~Daemon() = default;

base::Result<void> Daemon::Start(const base::Context& parent) {
  base::Context daemon_ctx = base::Context::Background();
  {
    std::lock_guard lock(mu_);
    if (stop_requested_) return base::Fail(base::Error(ErrStopped));
    if (started_) return base::Fail(base::Error("daemon: started already"));
    started_ = true;
    auto [c, cancel_fn] = base::WithCancel(parent);
    daemon_ctx = c;
    ctx_ = c;
    cancel_ = cancel_fn;
  }
  {
    // A Stop that comes meanwhile stops the features only once they have all started.
    std::lock_guard starting(features_mu_);
    for (Feature* f : features_.InStartOrder()) f->Start(daemon_ctx);
  }
  // The caller stops the daemon; nothing of the network has started.
  if (auto failed = features_.local_api->StartFailure()) return base::Fail(*failed);
  // Must not wait for another Stop: that Stop joins this very task, so each would wait for the
  // other for ever.
  StartDaemonTask("daemon: stop when done", [self = shared_from_this(), daemon_ctx] {
    daemon_ctx.Wait();
    self->StopOnce(/*wait_for_other=*/false);
  });

  if (StatePointer()) return Up();
  // Only an unreadable state ends here. Any other outcome goes on to the idle path below, where
  // anonymous mode starts registering.
  if (auto saved = LoadState(cfg_.state_dir);
      !saved && base::Is(saved.error(), ErrStateUnreadable)) {
    // The PC has an identity that cannot be read: no new one is made over it unasked.
    cfg_.Logf("idle: the saved identity could not be read ({}); waiting for login", saved.error());
    std::lock_guard lock(mu_);
    identity_unreadable_ = true;
    last_error_ = fmt::format(
        "This PC's identity could not be read: {}. Log in again, or log out to start with a new "
        "one.",
        saved.error());
    return {};
  }
  cfg_.Logf("idle: no identity yet, waiting for login");
  if (cfg_.anonymous) StartAnonLoop();
  return {};
}

void Daemon::Stop() { StopOnce(/*wait_for_other=*/true); }

void Daemon::StopOnce(bool wait_for_other) {
  {
    std::unique_lock stop_lock(stop_mu_);
    // Two callers return early while a stop is running: the context watcher, and the stopping
    // thread itself when something it stops calls Stop again. Either would otherwise wait for a
    // kDone that cannot come until it returns.
    if (stop_phase_ == StopPhase::kRunning &&
        (!wait_for_other || stopper_ == std::this_thread::get_id())) {
      return;
    }
    if (stop_phase_ != StopPhase::kNotYet) {
      stopped_.wait(stop_lock, [this] { return stop_phase_ == StopPhase::kDone; });
      return;
    }
    stop_phase_ = StopPhase::kRunning;
    stopper_ = std::this_thread::get_id();
  }
  base::CancelFn cancel_ctx;
  {
    std::lock_guard lock(mu_);
    // Set before Down takes life_: a bring-up already under way finishes first and is then taken
    // down, and a later one sees the flag in UpLocked and fails.
    stop_requested_ = true;
    cancel_ctx = cancel_;
  }
  if (cancel_ctx) cancel_ctx();
  Down();
  {
    std::lock_guard stopping(features_mu_);
    auto features = features_.InStartOrder();
    std::ranges::reverse(features);
    for (Feature* f : features) f->Stop();
  }
  std::vector<base::Task> tasks;
  {
    std::lock_guard lock(mu_);
    // The list is complete, since StartDaemonTask checks stop_requested_ under the same lock. It
    // is moved out so that the tasks can still take mu_ while they are joined.
    tasks = std::move(tasks_);
  }
  for (const base::Task& t : tasks) t.Wait();  // each returns at once inside its own task
  {
    std::lock_guard stop_lock(stop_mu_);
    stop_phase_ = StopPhase::kDone;
  }
  stopped_.notify_all();
}

void Daemon::Wait() {
  std::unique_lock stop_lock(stop_mu_);
  stopped_.wait(stop_lock, [this] { return stop_phase_ == StopPhase::kDone; });
}

bool Daemon::WaitFor(base::Duration limit) {
  std::unique_lock stop_lock(stop_mu_);
  return stopped_.wait_for(stop_lock, limit, [this] { return stop_phase_ == StopPhase::kDone; });
}

void Daemon::StartDaemonTask(std::string name, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (stop_requested_) return;
  // Drops finished tasks, so the list does not grow over a long run.
  std::erase_if(tasks_, [](const base::Task& t) { return t.Done(); });
  tasks_.push_back(base::StartTask(std::move(name), std::move(fn)));
}

base::Result<void> Daemon::Up() {
  std::lock_guard lock(life_);
  return UpLocked();
}

void Daemon::Down() {
  std::lock_guard lock(life_);
  DownLocked();
}

// Needs life_ held. A set sync_ means the mesh is already being looked after, so the call succeeds
// without doing anything. The State is copied because BringUp must run without mu_.
base::Result<void> Daemon::UpLocked() {
  std::optional<State> current;
  {
    std::lock_guard lock(mu_);
    if (stop_requested_) return base::Fail(base::Error(ErrStopped));
    if (sync_) return {};
    if (st_) current = *st_;
  }
  if (!current) return base::Fail(base::Error(ErrNotLoggedIn));
  const State& snapshot = *current;
  if (auto r = BringUp(snapshot); !r) {
    SetError(r.error());
    return r;
  }
  const base::Duration period =
      std::chrono::seconds(control::BoundPollSeconds(snapshot.poll_seconds));
  // The callback holds the daemon by shared_ptr, so a running loop keeps it alive until DownLocked
  // stops the loop.
  auto loop = SyncLoop::Start(DaemonContext(), *cfg_.clock, period, sync_wake_,
                              [self = shared_from_this()](const base::Context& c) {
                                return self->Sync(c);
                              });
  {
    std::lock_guard lock(mu_);
    sync_ = std::move(loop);
  }
  features_.internet->RouteChanged();
  ViaUp(snapshot);
  // Also without a public server chosen: the feature learns that the network is up.
  if (auto r = features_.public_server->Up(DaemonContext()); !r) {
    cfg_.LogErrorf("public server: {}", r.error());
  }
  return {};
}

void Daemon::ViaUp(const State& st) {
  // Also without a via device chosen: the feature learns that the mesh is up.
  if (auto r = features_.via->Up(); !r && st.via != 0) {
    cfg_.LogErrorf("use network: {}", r.error());
  }
}

// The loop goes first, so that no sync works on a mesh being torn down. It is moved out under mu_
// but stopped without it, because the sync being ended may need that lock to finish.
void Daemon::DownLocked() {
  std::unique_ptr<SyncLoop> loop;
  {
    std::lock_guard lock(mu_);
    loop = std::move(sync_);
  }
  if (loop) loop->Stop();  // the sync in progress ends early: its context ends
  features_.via->Down();
  features_.public_server->Down();
  Teardown();
}

// An error replaces only the text and leaves the failure times alone; no error clears both and
// stamps the sync time.
void Daemon::SetError(const std::optional<base::Error>& err) {
  std::lock_guard lock(mu_);
  if (err) {
    last_error_ = err->Text();
    return;
  }
  last_error_.clear();
  fail_since_ = base::Time{};
  fail_since_mono_ = base::MonoTime{};
  last_sync_ = cfg_.clock->Now();
}

base::Context Daemon::DaemonContext() {
  std::lock_guard lock(mu_);
  return ctx_ ? *ctx_ : base::Context::Background();
}

std::shared_ptr<State> Daemon::StatePointer() {
  std::lock_guard lock(mu_);
  return st_;
}

void Daemon::MakeCurrent(std::shared_ptr<State> state,
                         const std::function<void(const State* was, State& next)>& keep) {
  std::optional<control::Client> client;
  if (state) client = control::NewClient(state->server_url);
  std::lock_guard lock(mu_);
  // Runs before the swap, while the old State is still st_. The callback is called with mu_ held,
  // so it must not call methods that take mu_.
  if (keep && state) keep(st_.get(), *state);
  st_ = std::move(state);
  api_ = std::move(client);
}

std::string Daemon::DefaultServerURL() {
  {
    std::lock_guard lock(mu_);
    if (st_ && !st_->server_url.empty()) return st_->server_url;
  }
  return cfg_.FallbackServerURL();
}

base::Result<MeshConn> Daemon::TarnDial(const base::Context& dial_ctx, std::string_view ip,
                                        uint16_t port) {
  if (cfg_.tarn_dial) return cfg_.tarn_dial(dial_ctx, ip, port);
  return DialSystemTCP(dial_ctx, ip, port, kMeshDialLimit);
}

base::Result<std::shared_ptr<MeshListener>> Daemon::TarnListen(std::string_view ip,
                                                               uint16_t port) {
  if (cfg_.tarn_listen) return cfg_.tarn_listen(ip, port);
  return ListenSystemTCP(ip, port);
}

void Daemon::WakeSync() { sync_wake_->Notify(); }

void Daemon::NetworkChanged() {
  {
    std::lock_guard lock(mu_);
    if (!st_) return;
    // A connection kept from before may be bound to an address the PC no longer has, and a
    // sync waiting on it would hold the next one back for its whole time limit.
    api_ = control::NewClient(st_->server_url);
    // Cut short only after api_ is replaced, so the sync that follows the wake picks up the new
    // client.
    if (sync_) sync_->CutShort();
  }
  WakeSync();
}

std::optional<State> Daemon::CurrentState() {
  std::lock_guard lock(mu_);
  if (!st_) return std::nullopt;
  return *st_;
}

// The change is made in place and stays in memory even when saving fails; the caller gets the
// save's error.
base::Result<void> Daemon::ChangeState(const std::function<void(State&)>& change) {
  std::lock_guard lock(mu_);
  if (!st_) return base::Fail(base::Error(ErrNotLoggedIn));
  change(*st_);
  return st_->Save(cfg_.state_dir);
}

// Unlike ChangeState, works on a copy that becomes current only once saved. If a setting goes from
// 1 to 2 and the save fails, memory still says 1.
base::Result<void> Daemon::ChangeSetting(const std::function<void(State&)>& change) {
  std::lock_guard lock(mu_);
  if (!st_) return base::Fail(base::Error(ErrNotLoggedIn));
  State changed = *st_;
  change(changed);
  if (auto saved = changed.Save(cfg_.state_dir); !saved) return saved;
  *st_ = std::move(changed);
  return {};
}

std::optional<control::Client> Daemon::ControlClient() {
  std::lock_guard lock(mu_);
  return api_;
}

std::shared_ptr<const Mesh> Daemon::RunningMesh() {
  std::lock_guard lock(mu_);
  return mesh_;
}

// life_ is not recursive: fn must use UpLocked, since calling Up, Down or WithLifecycle from
// inside it would deadlock.
base::Result<void> Daemon::WithLifecycle(const std::function<base::Result<void>()>& fn) {
  std::lock_guard lock(life_);
  return fn();
}

base::Result<void> Daemon::ReapplyPeers() {
  // The list is read under the apply lock: one read before a sync applied a newer list would
  // otherwise put the older one back.
  std::lock_guard apply(peers_mu_);
  std::vector<control::Node> peers;
  {
    std::lock_guard lock(mu_);
    // Without a mesh there is nothing to apply, which counts as success. The peers are copied so
    // that mu_ is free again during the engine and route calls.
    if (!mesh_) return {};
    peers = peers_;
  }
  return ApplyPeersHeld(peers);
}

std::vector<control::Session> Daemon::Sessions() {
  std::lock_guard lock(mu_);
  return sessions_;
}

// Edits the list in place under mu_, so the callback must be brief and must not call back into
// methods that lock mu_, such as Sessions.
void Daemon::ChangeSessions(
    const std::function<void(std::vector<control::Session>&)>& change) {
  std::lock_guard lock(mu_);
  change(sessions_);
}

}  // namespace tarn::client
