// One sync with the control server: the map request, what its answer changes, and the upkeep
// of the features after it; registering again when the server refuses the node token; and how
// failures reach the user.
#include <chrono>

#include "internal/client/backup/report.h"
#include "internal/client/daemon.h"
#include "internal/client/peers.h"
#include "internal/client/register.h"
#include "internal/client/unreachable.h"
#include "internal/control/errors.h"
#include "internal/version/version.h"

namespace tarn::client {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kSyncLimit = 20s;
constexpr base::Duration kQuietFailures = 90s;
constexpr base::Duration kInternetAge = 10min;

// hh:mm of the local time, as the unreachable message shows it.
std::string ClockTime(base::Time t) { return base::LogTimestamp(t).substr(11, 5); }

// The map request's members that come from the State.
void FillFromState(control::MapRequest& req, const State& st) {
  req.backup = BackupReportOf(st);
  req.version = ProgramVersion();
  req.store = st.backup_store.enabled;
  req.share = !st.share_off;
  req.via = st.via;
  req.remote = st.remote_on;
  req.services = st.services;
}

// What a re-registration keeps of the features' choices.
void CarryOver(const State& old, State& next) {
  next.exit = old.exit;
  next.backup = old.backup;
  next.backup_store = old.backup_store;
  next.last_backup = old.last_backup;
  next.via = old.via;
  next.share_off = old.share_off;
  next.update.automatic = old.update.automatic;
  next.remote_on = old.remote_on;
  next.remote_unattended = old.remote_unattended;
  if (next.anonymous && !old.anonymous) {
    next.backup = {};
    next.backup_store = {};
    next.via = 0;
    next.remote_unattended.clear();
  }
}

}  // namespace

bool Daemon::Sync(const base::Context& loop_ctx) {
  auto [ctx, end_sync] = base::WithTimeout(loop_ctx, kSyncLimit, *cfg_.clock);
  base::CancelOnExit end_on_exit(end_sync);

  std::optional<State> st;
  std::optional<control::Client> api;
  std::shared_ptr<const Mesh> mesh;
  {
    std::lock_guard lock(mu_);
    if (st_) st = *st_;
    api = api_;
    mesh = mesh_;
  }
  if (!st || !api) return true;

  const control::MapRequest req = MapRequestOf(*st, mesh.get());
  auto resp = api->Map(ctx, st->node_token, req);
  if (!resp && base::Is(resp.error(), control::ErrUnauthorized)) {
    return SignInAgain(ctx, *st, resp.error());
  }
  if (!resp) {
    if (!ctx.Done()) cfg_.LogWarningf("sync: {}", resp.error());
    SyncError(resp.error());
    return true;
  }
  SetError(std::nullopt);
  if (auto now = TakeAnswer(*resp)) {
    Upkeep(ctx, *now, *api, *resp, st->backup.enabled && !st->backup.key_escrowed);
  }
  return true;
}

control::MapRequest Daemon::MapRequestOf(const State& st, const Mesh* mesh) {
  control::MapRequest req;
  if (mesh != nullptr) req.endpoints = mesh->bind->Endpoints();
  req.exit = features_.public_server->RunningID();
  if (st.remote_on) req.pin = features_.remote->PinProof();
  const Antivirus::Heartbeat beat = features_.antivirus->Beat();
  req.antivirus = beat.report;
  req.av_done = beat.done;
  FillFromState(req, st);
  return req;
}

bool Daemon::SignInAgain(const base::Context& ctx, const State& st, const base::Error& refused) {
  cfg_.Logf("sync: {}; signing in again", refused);
  if (auto r = Reregister(ctx, st); !r) {
    SetError(base::Errorf("{} (re-register failed: {})", refused, r.error()));
  }
  bool up = false;
  {
    std::lock_guard lock(mu_);
    up = mesh_ != nullptr;
  }
  // A restart that could not bring the mesh back leaves the daemon fully down, its error
  // recorded: no sync loop runs without a mesh.
  if (!up) EndSyncLoopFromInside();
  return up;
}

std::optional<State> Daemon::TakeAnswer(const control::MapResponse& resp) {
  std::vector<control::Session> sessions = features_.remote->MergeSessions(resp.sessions);
  bool same_peers = false, candidates_changed = false, same_guests = false;
  bool wrong_pins_rose = false;
  std::optional<State> now;
  {
    std::lock_guard lock(mu_);
    if (!st_) return std::nullopt;
    if (!resp.node.tarn_id.empty()) st_->tarn_id = resp.node.tarn_id;
    wrong_pins_rose = resp.wrong_pins > wrong_pins_told_;
    wrong_pins_told_ = resp.wrong_pins;
    sessions_ = std::move(sessions);
    same_guests = SameGuests(guest_list_, Guests(sessions_, resp.peers, cfg_.clock->Now()));
    same_peers = SamePeers(peers_, resp.peers);
    candidates_changed = CandidatesChanged(peers_, resp.peers);
    if (same_peers && !candidates_changed) peers_ = resp.peers;
    st_->peers = resp.peers;
    st_->poll_seconds = resp.poll_seconds;
    // The next successful sync saves again; until one does, the file may lack what the
    // server now holds for this PC (new tokens after signing in again), and the status says so.
    if (auto saved = st_->Save(cfg_.state_dir); !saved) {
      last_error_ = fmt::format("cannot save the state: {}", saved.error());
    }
    now = *st_;
  }
  // Someone elsewhere typed wrong PINs for this PC by its Tarn ID: the log says so.
  if (wrong_pins_rose) {
    cfg_.LogWarningf("remote desktop: {} wrong PINs were typed for this PC by its Tarn ID",
                     resp.wrong_pins);
  }
  if (!same_peers) cfg_.Logf("sync: peer list changed ({} peers)", resp.peers.size());
  if (!same_peers || candidates_changed || !same_guests) {
    if (auto r = ApplyPeers(resp.peers); !r) cfg_.LogErrorf("sync: apply peers: {}", r.error());
  }
  return now;
}

void Daemon::Upkeep(const base::Context& ctx, const State& st, const control::Client& api,
                    const control::MapResponse& resp, bool escrow_due) {
  if (escrow_due) {
    if (auto r = features_.backup->EscrowKey(ctx, st, api); !r) {
      cfg_.LogWarningf("sync: backup key escrow: {}", r.error());
    }
  }
  features_.antivirus->Command(resp.av_command);
  features_.updates->NoteLatest(resp.latest);
  features_.via->Maintain();
  features_.public_server->Maintain(ctx);
  const InternetAddress::Found found = features_.internet->Internet();
  if (base::IsZero(found.mono_at) || cfg_.clock->Mono() - found.mono_at > kInternetAge) {
    features_.internet->Refresh();
  }
}

base::Result<void> Daemon::Reregister(const base::Context& ctx, const State& old) {
  Config again = cfg_;
  again.server_url = old.server_url;
  again.device_name = old.device_name;
  again.node_token = old.node_token;
  again.email.clear();
  again.password.clear();

  base::Result<State> registered = base::Fail(base::Error("not registered"));
  if (old.anonymous) {
    registered = RegisterAnonymous(ctx, std::nullopt, again);
  } else {
    registered = client::Login(ctx, again);
    if (!registered && base::Is(registered.error(), control::ErrUnauthorized) &&
        cfg_.anonymous) {
      cfg_.Logf("this PC was removed from its account ({}); keeping a Tarn ID",
                registered.error());
      State fresh{.server_url = old.server_url,
                  .device_name = old.device_name,
                  .private_key = old.private_key};
      fresh.update.automatic = old.update.automatic;
      registered = RegisterAnonymous(ctx, std::move(fresh), again);
    }
  }
  // The node is this PC's now, also when the state folder could not take it: it serves from
  // memory until a sync saves it, and the status says so meanwhile.
  std::optional<base::Error> not_saved;
  if (!registered) {
    const State* unsaved = UnsavedRegistration(registered.error());
    if (unsaved == nullptr) return base::Fail(registered.error());
    not_saved = registered.error();
    State kept = *unsaved;  // copied before the error that holds it is replaced
    registered = std::move(kept);
  }

  // The choices come from the State as it is when the new one replaces it, not from the one
  // this sync started with: a switch made during the registration is kept.
  MakeCurrent(std::make_shared<State>(std::move(*registered)),
              [&old](const State* was, State& made) { CarryOver(was ? *was : old, made); });
  if (not_saved) SetError(*not_saved);
  const std::optional<State> now = CurrentState();
  if (!now) return {};
  if (ServesAlike(old, *now)) {
    // The same node signed in again with new tokens: the mesh and everything on it stay.
    if (const auto mesh = RunningMesh()) mesh->TakeRelayToken(*now);
    return ApplyPeers(now->peers);
  }
  cfg_.Logf("identity changed (node {}, ip {}); restarting engine", now->node_id, now->node_ip);
  return RestartMesh(*now);
}

base::Result<void> Daemon::RestartMesh(const State& st) {
  // Via's routes live on the mesh adapter: they go with the old one and come back on the new.
  features_.via->Down();
  Teardown();
  if (auto r = BringUp(st); !r) return r;
  features_.internet->RouteChanged();
  ViaUp(st);
  return {};
}

void Daemon::EndSyncLoopFromInside() {
  std::unique_ptr<SyncLoop> loop;
  {
    std::lock_guard lock(mu_);
    loop = std::move(sync_);
  }
  // Dropping the loop from its own task does not wait for that task.
}

void Daemon::SyncError(const base::Error& err) {
  std::lock_guard lock(mu_);
  if (!Unreachable(err)) {
    last_error_ = err.Text();
    return;
  }
  const base::MonoTime now = cfg_.clock->Mono();
  if (base::IsZero(fail_since_mono_)) {
    fail_since_ = cfg_.clock->Now();
    fail_since_mono_ = now;
  }
  if (now - fail_since_mono_ < kQuietFailures) return;
  last_error_ = fmt::format(
      "Cannot reach the NEXLOR Tarn server since {}. Retrying; devices that are already "
      "connected stay connected.",
      ClockTime(fail_since_));
}

}  // namespace tarn::client
