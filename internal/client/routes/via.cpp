#include "internal/client/routes/via.h"

#include <fmt/format.h>

#include "internal/client/errors.h"
#include "internal/client/mesh.h"
#include "internal/client/peers.h"
#include "internal/client/routes/direct_routes.h"
#include "internal/client/routes/public_server.h"
#include "internal/client/user_text.h"

namespace tarn::client {
namespace {

const net::Addr kProbeAddress = net::Addr::V4({1, 1, 1, 1});
const std::vector<net::Addr> kViaDNS = {net::Addr::V4({1, 1, 1, 1}), net::Addr::V4({8, 8, 8, 8})};

// Ages on the monotonic clock: setting the wall clock makes no device silent or alive.
bool Answered(base::MonoTime handshake, base::MonoTime now) {
  return !base::IsZero(handshake) && now - handshake < kHandshakeAgeLimit;
}

std::string NotSharing(const control::Node& node) {
  return fmt::format(
      "{} does not share its network: open NEXLOR Tarn there and switch on \"Let other devices "
      "use this PC's network\" in Settings",
      node.name);
}

std::string NotAnswering(const control::Node& node) {
  return node.name + " is not answering; using the normal internet connection until it is back";
}

}  // namespace

void ByteMeter::Start(uint64_t rx, uint64_t tx) {
  base_rx_ = last_rx_ = rx;
  base_tx_ = last_tx_ = tx;
  acc_rx_ = acc_tx_ = 0;
}

std::pair<uint64_t, uint64_t> ByteMeter::Read(uint64_t rx, uint64_t tx) {
  if (rx < last_rx_ || tx < last_tx_) {
    acc_rx_ += last_rx_ - base_rx_;
    acc_tx_ += last_tx_ - base_tx_;
    base_rx_ = base_tx_ = 0;
  }
  last_rx_ = rx;
  last_tx_ = tx;
  return {rx + acc_rx_ - base_rx_, tx + acc_tx_ - base_tx_};
}

std::optional<engine::PeerStatus> PeerWG(engine::Engine* eng, const control::Node& node) {
  auto key = keys::ParsePublicKey(node.public_key);
  if (!key || eng == nullptr) return std::nullopt;
  auto status = eng->Status();
  if (!status) return std::nullopt;
  auto it = status->find(*key);
  if (it == status->end()) return std::nullopt;
  return it->second;
}

ViaFeature::ViaFeature(const FeatureEnv& env, PeerFn peer)
    : host_(env.host),
      cfg_(env.config),
      netsh_(cfg_.skip_netcfg ? nullptr : env.netsh),
      peer_(peer ? std::move(peer) : PeerFn(PeerWG)),
      record_(cfg_, kViaRoutesFile, "use network") {}

void ViaFeature::Start(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (netsh_ != nullptr) record_.RemoveLeftovers(ctx, *netsh_);
  }
  health_ = HealthClock::Start(ctx, *cfg_.clock, netsh_ != nullptr, cfg_.log, "use network",
                               [this](const base::Context&) { Check(/*clocked=*/true); });
}

void ViaFeature::Stop() {
  if (health_) health_->Stop();
  Down();
}

void ViaFeature::Link(std::weak_ptr<PublicServerFeature> public_server,
                      std::weak_ptr<InternetAddress> internet) {
  public_server_ = std::move(public_server);
  internet_ = std::move(internet);
}

void ViaFeature::RouteChanged() {
  if (auto internet = internet_.lock()) internet->RouteChanged();
}

base::Result<void> ViaFeature::SetVia(uint32_t id) {
  return host_.WithLifecycle([&]() -> base::Result<void> {
    const std::optional<State> st = host_.CurrentState();
    if (!st) return base::Fail(base::Error(ErrNotLoggedIn));
    const bool mesh_up = host_.RunningMesh() != nullptr;
    if (id != 0) {
      if (id == st->node_id) {
        return base::Fail(base::Error("that is this PC itself; pick another device"));
      }
      const control::Node* node = PeerByID(st->peers, id);
      if (node == nullptr) return base::Fail(base::Error("that device is not on your network"));
      if (!node->share_net) return base::Fail(base::Error(NotSharing(*node)));
      if (auto ps = public_server_.lock(); ps && st->exit.id != 0) ps->SwitchOff();
    }
    {
      std::lock_guard lock(mu_);
      DownLocked();
      (void)host_.ChangeState([id](State& s) { s.via = id; });  // a failed save is not reported
      err_.clear();
      retry_ = {};
      answers_.Reset();
      silent_at_ = {};
      unshared_ = false;
    }
    if (mesh_up) {
      if (auto applied = host_.ReapplyPeers(); !applied) return applied;
      if (id != 0) {
        std::lock_guard lock(mu_);
        const std::optional<State> now = host_.CurrentState();
        if (!now) return base::Fail(base::Error(ErrNotLoggedIn));
        if (auto up = UpLocked(*now); !up) return up;
      }
    } else {
      if (id == 0) return {};
      if (auto up = host_.UpLocked(); !up) return up;  // its bring-up activates via
    }
    RouteChanged();
    std::lock_guard lock(mu_);
    if (!err_.empty()) return base::Fail(base::Error(err_));
    return {};
  });
}

base::Result<void> ViaFeature::SetShare(bool enabled) {
  if (!host_.CurrentState()) return base::Fail(base::Error(ErrNotLoggedIn));
  // Not switched when the choice cannot be kept: what the user sees holds after a restart too.
  if (auto saved = host_.ChangeSetting([enabled](State& s) { s.share_off = !enabled; }); !saved) {
    return saved;
  }
  if (auto mesh = host_.RunningMesh()) mesh->share->SetEnabled(enabled);
  return {};
}

void ViaFeature::SwitchOff() {
  std::lock_guard lock(mu_);
  DownLocked();
  (void)host_.ChangeState([](State& s) { s.via = 0; });
  err_.clear();
  retry_ = {};
  unshared_ = false;
}

base::Result<void> ViaFeature::Fail(std::string text, bool pause) {
  err_ = std::move(text);
  if (pause) retry_ = cfg_.clock->Mono() + kViaRetryPause;
  return base::Fail(base::Error(err_));
}

base::Result<void> ViaFeature::UpLocked(const State& st) {
  if (active_ || st.via == 0) return {};
  const std::shared_ptr<const Mesh> mesh = host_.RunningMesh();
  if (!mesh) return {};  // the next bring-up activates it
  const control::Node* node = PeerByID(st.peers, st.via);
  if (node == nullptr) return Fail("the device is not on your network", false);
  // The choice stays: via comes back when the device shares again.
  unshared_ = !node->share_net;
  if (unshared_) return Fail(NotSharing(*node), false);
  if (netsh_ != nullptr) {
    // Found before any via route exists, so it is the physical one.
    const netcfg::Route route = netcfg::BestRoute(kProbeAddress).value_or(netcfg::Route{});
    if (route.if_index != 0) {
      if (auto pin = mesh->bind->BindToInterface(route.if_index); pin) {
        pinned_ = true;
      } else {
        cfg_.Logf("use network: pin socket to interface {}: {}", route.if_index, pin.error());
      }
    }
    // The control server stays on the physical path: the syncs are how this PC learns that
    // the device stopped sharing. So do the relay and the device itself, for when the pin did
    // not take hold.
    std::vector<net::Addr> direct;
    if (mesh->relay) direct.push_back(mesh->relay->Addr());
    for (const net::AddrPort& c : CandidatesOf(*node)) direct.push_back(c.Addr().Unmap());
    incomplete_ = false;
    tried_ = netcfg::DefaultRoute().value_or(netcfg::Route{});
    const netcfg::ViaConfig via{
        .iface = mesh->ifname,
        .dns = kViaDNS,
        .via = route,
        .direct = DirectRoutes(st.server_url, direct, cfg_, "use network", &incomplete_)};
    record_.Note(via.iface, via.direct);
    if (auto applied = netcfg::ApplyVia(base::Context::Background(), *netsh_, via); !applied) {
      record_.Clear();  // ApplyVia took back what it had set
      if (pinned_) (void)mesh->bind->BindToInterface(0);
      pinned_ = false;
      return Fail(UserText(applied.error()), true);
    }
    applied_ = via;
    routes_seen_ = RoutesHoldLocked();
  }
  active_ = true;
  since_ = cfg_.clock->Now();
  silent_at_ = {};
  since_mono_ = cfg_.clock->Mono();
  err_.clear();
  const auto peer = peer_(mesh->engine.get(), *node);
  meter_.Start(peer ? peer->rx_bytes : 0, peer ? peer->tx_bytes : 0);
  cfg_.Logf("use network: internet traffic now goes through {} ({})", node->name, node->ip);
  return {};
}

void ViaFeature::DownLocked() {
  if (!active_) return;
  TakeAwayLocked(/*report=*/true);
  cfg_.Logf("use network: back to the normal internet connection");
}

void ViaFeature::TakeAwayLocked(bool report) {
  const std::shared_ptr<const Mesh> mesh = host_.RunningMesh();
  if (netsh_ != nullptr) {
    // Undone also when the daemon's context has ended: the PC must keep its own connection.
    auto removed = netcfg::RemoveVia(base::Context::Background(), *netsh_, applied_);
    if (!removed && report) cfg_.Logf("use network: remove routes: {}", removed.error());
    record_.Clear();  // every route was tried; a failure is in the log
    if (pinned_ && mesh) (void)mesh->bind->BindToInterface(0);
  }
  active_ = false;
  pinned_ = false;
}

base::Result<void> ViaFeature::Up() {
  std::lock_guard lock(mu_);
  mesh_up_ = true;
  const std::optional<State> st = host_.CurrentState();
  if (!st) return base::Fail(base::Error(ErrNotLoggedIn));
  return UpLocked(*st);
}

void ViaFeature::Down() {
  std::lock_guard lock(mu_);
  mesh_up_ = false;
  DownLocked();
}

void ViaFeature::Maintain() { Check(/*clocked=*/false); }

void ViaFeature::Check(bool clocked) {
  bool changed = false, put_back = false;
  {
    std::lock_guard lock(mu_);
    if (clocked && !mesh_up_) return;
    const std::optional<State> now_st = host_.CurrentState();
    if (!now_st) return;
    const State& st = *now_st;
    if (st.via == 0) {
      DownLocked();
      return;
    }
    const std::shared_ptr<const Mesh> mesh = host_.RunningMesh();
    const control::Node* node = PeerByID(st.peers, st.via);
    if (node == nullptr || !mesh) {
      if (active_) {
        DownLocked();
        err_ = "the device is no longer on your network";
      }
      return;
    }
    const auto peer = peer_(mesh->engine.get(), *node);
    const base::MonoTime handshake = peer ? peer->last_handshake_mono : base::MonoTime{};
    const base::MonoTime now = cfg_.clock->Mono();
    ReadAnswersLocked(peer, now);
    if (!node->share_net) {
      // Its sharing is off: what goes to it reaches nothing beyond it.
      if (active_) {
        cfg_.Logf("use network: {} no longer shares its network", node->name);
        DownLocked();
        changed = true;
      }
      err_ = NotSharing(*node);
      unshared_ = true;
    } else if (active_) {
      changed = CheckActiveLocked(st, *node, handshake, put_back);
    } else if (unshared_) {
      changed = UpLocked(st).has_value();  // it shares again
    } else if (now >= retry_ && !base::IsZero(handshake) &&
               now - handshake <= kHandshakeAgeLimit &&
               (base::IsZero(silent_at_) || answers_.AnsweredAfter(silent_at_))) {
      changed = UpLocked(st).has_value();
    }
  }
  if (put_back) host_.NetworkChanged();
  if (changed) RouteChanged();
}

bool ViaFeature::CheckActiveLocked(const State& st, const control::Node& node,
                                   base::MonoTime handshake, bool& put_back) {
  const base::MonoTime now = cfg_.clock->Mono();
  if (answers_.Silent(now)) {
    cfg_.Logf("use network: {} has not answered for {}", node.name,
              base::FormatDuration(kUnansweredLimit));
    SilentLocked(node, now);
    silent_at_ = now;
    return true;
  }
  if (now - since_mono_ > kHandshakeAgeLimit && now - handshake > kHandshakeAgeLimit) {
    cfg_.Logf("use network: no handshake with {} for {}", node.name,
              base::FormatDuration(kHandshakeAgeLimit));
    SilentLocked(node, now);
    return true;
  }
  // Being switched on is not enough: the traffic leaves through the PC's own line once the
  // routes are gone.
  if (netsh_ == nullptr) return false;
  if (RoutesHoldLocked()) {
    err_.clear();  // a wait for the PC's own network is over
    return false;
  }
  const auto network = netcfg::DefaultRoute();
  if (!routes_seen_ && network.value_or(netcfg::Route{}) == tried_) return false;
  if (!network) {
    // Nothing to put them back on: the PC's own network is gone (its address taken away).
    err_ = "this PC has no network connection of its own; the routes through " + node.name +
           " come back with it";
    return false;
  }
  cfg_.Logf("use network: the routes through {} are gone; putting them back", applied_.iface);
  TakeAwayLocked(/*report=*/false);  // what is left of them; the rest is gone already
  (void)UpLocked(st);  // a failure is in the view and waits for the next attempt
  put_back = true;
  return true;
}

void ViaFeature::SilentLocked(const control::Node& node, base::MonoTime now) {
  DownLocked();
  err_ = NotAnswering(node);
  retry_ = now + kViaRetryPause;
}

void ViaFeature::ReadAnswersLocked(const std::optional<engine::PeerStatus>& peer,
                                   base::MonoTime now) {
  if (peer) answers_.Read(now, peer->rx_bytes, peer->tx_bytes);
}

bool ViaFeature::RoutesHoldLocked() const {
  if (!netcfg::ViaInForce(applied_)) return false;
  return !incomplete_ || !netcfg::DefaultRoute();  // one that could be made now is missing
}

bool ViaFeature::InForceLocked() const {
  return active_ && (netsh_ == nullptr || !routes_seen_ || RoutesHoldLocked());
}

std::optional<ViaStatus> ViaFeature::View(const State* st) {
  if (st == nullptr || st->via == 0) return std::nullopt;
  const std::shared_ptr<const Mesh> mesh = host_.RunningMesh();
  const control::Node* node = PeerByID(st->peers, st->via);
  std::optional<engine::PeerStatus> peer;
  if (node != nullptr && mesh) peer = peer_(mesh->engine.get(), *node);
  std::lock_guard lock(mu_);
  ViaStatus out{.active = InForceLocked(), .error = err_};
  if (node == nullptr) {
    out.device = {.id = st->via, .name = fmt::format("device {}", st->via)};
    return out;
  }
  out.device = *node;
  if (peer) {
    const base::MonoTime now = cfg_.clock->Mono();
    ReadAnswersLocked(peer, now);
    out.last_handshake = peer->last_handshake;
    // A fresh handshake is not enough: a node that went away keeps it for minutes.
    out.connected = Answered(peer->last_handshake_mono, now) && !answers_.Silent(now) &&
                    (base::IsZero(silent_at_) || answers_.AnsweredAfter(silent_at_));
  }
  if (out.active) {
    out.since = since_;
    if (peer) std::tie(out.rx_bytes, out.tx_bytes) = meter_.Read(peer->rx_bytes, peer->tx_bytes);
  }
  return out;
}

}  // namespace tarn::client
