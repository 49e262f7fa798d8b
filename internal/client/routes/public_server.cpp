#include "internal/client/routes/public_server.h"

#include "internal/client/errors.h"
#include "internal/client/routes/direct_routes.h"
#include "internal/client/routes/via.h"
#include "internal/client/user_text.h"
#include "internal/control/http_client.h"

namespace tarn::client {
namespace {

// What the user reads for a failed bring-up: a request to the control server that got no
// reply in this system's words rather than the transfer's, else the error's user text.
std::string FailureText(const base::Error& err) {
  if (const auto why = control::UnansweredOf(err)) {
    return fmt::format(
        "the NEXLOR Tarn server could not be asked for the public server ({}); it is tried again "
        "in a minute",
        control::Describe(*why));
  }
  return UserText(err);
}

}  // namespace

PublicServerFeature::PublicServerFeature(const FeatureEnv& env, HandshakeFn last_handshake)
    : host_(env.host),
      cfg_(env.config),
      netsh_(cfg_.skip_netcfg ? nullptr : env.netsh),
      last_handshake_(last_handshake ? std::move(last_handshake)
                                     : [](const ExitTunnel& t) { return t.LastHandshake(); }),
      record_(cfg_, kPublicServerRoutesFile, "public server") {}

void PublicServerFeature::Start(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (netsh_ != nullptr) record_.RemoveLeftovers(ctx, *netsh_);
  }
  health_ = HealthClock::Start(ctx, *cfg_.clock, netsh_ != nullptr, cfg_.log, "public server",
                               [this](const base::Context& health_ctx) {
                                 Check(health_ctx, /*clocked=*/true);
                               });
}

void PublicServerFeature::Stop() {
  if (health_) health_->Stop();
  Down();
}

void PublicServerFeature::Link(std::weak_ptr<ViaFeature> via,
                               std::weak_ptr<InternetAddress> internet) {
  via_ = std::move(via);
  internet_ = std::move(internet);
}

ExitSettings PublicServerFeature::Settings(const base::Context& ctx) {
  return {.config = cfg_, .netsh = netsh_, .ctx = ctx, .record = &record_};
}

void PublicServerFeature::RouteChanged() {
  if (auto internet = internet_.lock()) internet->RouteChanged();
}

base::Result<std::vector<control::Exit>> PublicServerFeature::Exits(const base::Context& ctx) {
  const std::optional<State> st = host_.CurrentState();
  const std::optional<control::Client> api = host_.ControlClient();
  if (!st || !api) return base::Fail(base::Error(ErrNotLoggedIn));
  auto list = api->Exits(ctx, st->node_token);
  if (!list) return base::Fail(list.error());
  return std::move(list->exits);
}

base::Result<void> PublicServerFeature::SetExit(const base::Context& ctx,
                                                const control::Exit& choice) {
  return host_.WithLifecycle([&]() -> base::Result<void> {
    if (!host_.CurrentState()) return base::Fail(base::Error(ErrNotLoggedIn));
    const bool mesh_up = host_.RunningMesh() != nullptr;
    {
      std::lock_guard lock(mu_);
      DownLocked();
      // Saved with the change; a failed save leaves the choice in memory.
      if (auto saved = host_.ChangeState([&](State& s) { s.exit = choice; }); !saved) {
        cfg_.LogErrorf("save state: {}", saved.error());
      }
      err_.clear();
      retry_ = {};
    }
    if (choice.id != 0) {
      const std::optional<State> st = host_.CurrentState();
      auto via = via_.lock();
      if (st && st->via != 0 && via) {
        via->SwitchOff();
        if (mesh_up) (void)host_.ReapplyPeers();  // the former via node loses its default route
      }
    }
    struct AtReturn {
      PublicServerFeature& self;
      ~AtReturn() { self.RouteChanged(); }
    } route_changed{*this};
    if (choice.id == 0) return {};
    if (mesh_up) {
      std::lock_guard lock(mu_);
      const std::optional<State> st = host_.CurrentState();
      if (!st) return base::Fail(base::Error(ErrNotLoggedIn));
      return UpLocked(ctx, *st);
    }
    if (auto up = host_.UpLocked(); !up) return up;  // its bring-up starts the tunnel
    std::lock_guard lock(mu_);
    if (!err_.empty()) return base::Fail(base::Error(err_));
    return {};
  });
}

void PublicServerFeature::SwitchOff() {
  std::lock_guard lock(mu_);
  DownLocked();
  if (auto saved = host_.ChangeState([](State& s) { s.exit = {}; }); !saved) {
    cfg_.LogErrorf("save state: {}", saved.error());
  }
  err_.clear();
  retry_ = {};
}

base::Result<void> PublicServerFeature::UpLocked(const base::Context& ctx, const State& st) {
  if (exit_) {
    err_.clear();
    retry_ = {};
    return {};
  }
  auto done = ConnectLocked(ctx, st);
  if (!done) {
    err_ = FailureText(done.error());
    retry_ = cfg_.clock->Mono() + kExitRetryPause;
    return done;
  }
  err_.clear();
  retry_ = {};
  return {};
}

base::Result<void> PublicServerFeature::ConnectLocked(const base::Context& ctx, const State& st) {
  const std::optional<control::Client> api = host_.ControlClient();
  if (!api) return base::Fail(base::Error(ErrNotLoggedIn));
  // The request may take its whole limit (a control server whose name does not resolve, a
  // network that drops it), and the status view takes mu_: it goes out without mu_.
  const uint64_t attempt = ++attempts_;
  mu_.unlock();
  auto [limited, cancel] = base::WithTimeout(ctx, kExitConnectLimit, *cfg_.clock);
  auto config = api->ExitConnect(limited, st.node_token, st.exit.id);
  cancel();
  mu_.lock();
  if (!config) return base::Fail(config.error());
  // Meanwhile the choice, the network or another attempt may have moved on: this answer is
  // stale then, and building its tunnel would undo that.
  const std::optional<State> now = host_.CurrentState();
  if (attempt != attempts_ || exit_ || !now || now->exit.id != st.exit.id) return {};
  ExitSettings settings = Settings(ctx);
  // Found before the tunnel takes the default routes: the syncs, and with them the health
  // check that rebuilds a silent tunnel, must not depend on the tunnel.
  if (netsh_ != nullptr) settings.direct = DirectRoutes(st.server_url, {}, cfg_, "public server");
  auto tunnel = BuildExit(*config, settings);
  if (!tunnel) return base::Fail(tunnel.error());
  exit_ = std::move(*tunnel);
  cfg_.Logf("public server: {}, {} via {} on {}", config->exit.city, config->exit.country_code,
            exit_->endpoint, exit_->ifname);
  return {};
}

void PublicServerFeature::DownLocked() {
  ++attempts_;  // an attempt under way no longer counts
  if (!exit_) return;
  ExitTunnel tunnel = std::move(*exit_);
  exit_.reset();
  // Undone also when the daemon's context has ended: the PC must keep its own connection.
  CloseExit(tunnel, Settings(base::Context::Background()));
  cfg_.Logf("public server: down");
}

base::Result<void> PublicServerFeature::Up(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  network_up_ = true;
  const std::optional<State> st = host_.CurrentState();
  if (!st) return base::Fail(base::Error(ErrNotLoggedIn));
  if (st->exit.id == 0) return {};
  return UpLocked(ctx, *st);
}

void PublicServerFeature::Down() {
  std::lock_guard lock(mu_);
  network_up_ = false;
  DownLocked();
}

int64_t PublicServerFeature::RunningID() {
  std::lock_guard lock(mu_);
  return exit_ ? exit_->loc.id : 0;
}

void PublicServerFeature::Maintain(const base::Context& ctx) { Check(ctx, /*clocked=*/false); }

void PublicServerFeature::Check(const base::Context& parent, bool clocked) {
  // The reconnection's control-server request has a limit of its own; this bounds the rest.
  auto [ctx, end] = base::WithTimeout(parent, kExitConnectLimit, *cfg_.clock);
  base::CancelOnExit release(end);
  std::lock_guard lock(mu_);
  if (clocked && !network_up_) return;
  const std::optional<State> st = host_.CurrentState();
  if (!st || st->exit.id == 0) return;
  const base::MonoTime now = cfg_.clock->Mono();
  if (exit_) {
    const bool silent = now - exit_->since_mono > kHandshakeAgeLimit &&
                        now - last_handshake_(*exit_) > kHandshakeAgeLimit;
    if (silent) {
      cfg_.Logf("public server: no handshake for {}; reconnecting",
                base::FormatDuration(kHandshakeAgeLimit));
      DownLocked();
      retry_ = {};
    } else if (!UnroutedLocked(ctx)) {
      return;
    }
  } else if (now < retry_) {
    return;
  }
  if (auto r = UpLocked(ctx, *st); !r) cfg_.LogErrorf("public server: {}", r.error());
}

bool PublicServerFeature::UnroutedLocked(const base::Context& ctx) {
  // Running is not enough: once the routes are gone (the adapter's link went down, the PC's
  // network changed), the traffic leaves through the PC's own line.
  if (netsh_ == nullptr || !exit_->routes_seen) return false;
  if (netcfg::ExitInForce(exit_->net)) {
    err_.clear();  // a wait for the PC's own network is over
    return false;
  }
  if (!netcfg::DefaultRoute()) {
    err_ = "this PC has no network connection of its own; the public server comes back with it";
    return false;
  }
  cfg_.Logf("public server: the routes through {} are gone; putting them back", exit_->ifname);
  auto put = RerouteExit(*exit_, Settings(ctx));
  if (put && netcfg::ExitInForce(exit_->net)) {
    err_.clear();
    host_.NetworkChanged();
    RouteChanged();
    return false;
  }
  if (put) {
    cfg_.Logf("public server: the routes through {} did not take hold; reconnecting",
              exit_->ifname);
  } else {
    cfg_.Logf("{}; reconnecting", put.error());
  }
  DownLocked();
  retry_ = {};
  return true;
}

bool PublicServerFeature::InForceLocked() const {
  return exit_ && (netsh_ == nullptr || !exit_->routes_seen || netcfg::ExitInForce(exit_->net));
}

std::optional<ExitStatus> PublicServerFeature::View(const State* st) {
  if (st == nullptr || st->exit.id == 0) return std::nullopt;
  std::lock_guard lock(mu_);
  ExitStatus out{.location = st->exit, .error = err_};
  if (!exit_) return out;
  out.location = exit_->loc;
  out.running = InForceLocked();
  out.since = exit_->since;
  out.endpoint = exit_->endpoint;
  if (const auto server = exit_->Server()) {
    out.last_handshake = server->last_handshake;
    out.rx_bytes = server->rx_bytes;
    out.tx_bytes = server->tx_bytes;
    out.connected = out.running && !base::IsZero(server->last_handshake_mono) &&
                    cfg_.clock->Mono() - server->last_handshake_mono < kHandshakeAgeLimit;
  }
  return out;
}

}  // namespace tarn::client
