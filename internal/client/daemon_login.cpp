// The daemon's login and logout: each takes the mesh down under the lifecycle lock, changes
// the identity and brings the mesh back up when there is one.
#include "internal/client/daemon.h"
#include "internal/client/register.h"
#include "internal/control/tarn_id.h"

namespace tarn::client {

base::Result<void> Daemon::Login(const base::Context& login_ctx, std::string server_url,
                                 std::string email, std::string password,
                                 std::string device_name) {
  std::lock_guard lifecycle(life_);
  {
    std::lock_guard lock(mu_);
    if (stop_requested_) return base::Fail(base::Error(ErrStopped));  // nothing is registered
  }
  DownLocked();  // also when the login then fails
  Config login = cfg_;
  login.server_url = std::move(server_url);
  login.email = std::move(email);
  login.password = std::move(password);
  login.device_name = std::move(device_name);
  std::optional<State> from;  // the same node again, when the last registration was not saved
  if (unsaved_ && (login.server_url.empty() || login.server_url == unsaved_->server_url)) {
    from = unsaved_;
  }
  auto registered = client::Login(login_ctx, login, std::move(from));
  KeepUnsavedLocked(registered);
  if (!registered) {
    SetError(registered.error());
    return base::Fail(registered.error());
  }
  auto state = std::make_shared<State>(std::move(*registered));
  control::Client client = control::NewClient(state->server_url);
  {
    std::lock_guard lock(mu_);
    st_ = state;
    api_ = std::move(client);
    last_error_.clear();
    identity_unreadable_ = false;
  }
  cfg_.Logf("logged in as {:?} on {:?} ({})", state->device_name, state->network_name,
           state->node_ip);
  return UpLocked();
}

void Daemon::KeepUnsavedLocked(const base::Result<State>& registered) {
  if (registered) {
    unsaved_.reset();
  } else if (const State* unsaved = UnsavedRegistration(registered.error())) {
    unsaved_ = *unsaved;
  }  // any other failure keeps what was kept: the node is still this PC's
}

base::Result<void> Daemon::Logout(const base::Context& logout_ctx) {
  bool start_anon = false;
  base::Result<void> result;
  {
    std::lock_guard lifecycle(life_);
    result = LogoutLocked(logout_ctx, start_anon);
  }
  // The loop takes the lifecycle lock itself, so it can only run once this call is over.
  if (start_anon) StartAnonLoop();
  return result;
}

base::Result<void> Daemon::LogoutLocked(const base::Context& logout_ctx, bool& start_anon) {
  features_.remote->EndAllOut();
  DownLocked();
  (void)features_.file_sharing->Apply(false);  // it logs its own failure

  std::shared_ptr<State> old;
  std::optional<control::Client> client;
  bool unreadable = false;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(st_, nullptr);
    client = std::exchange(api_, std::nullopt);
    unreadable = std::exchange(identity_unreadable_, false);
    peers_.clear();
    last_error_.clear();
    sessions_.clear();
  }
  // Leaving an identity that could not be read (its files are kept aside): in anonymous mode
  // the PC now registers afresh, as at a start without identity.
  if (!old && unreadable && cfg_.anonymous) start_anon = true;

  if (old && old->anonymous) {
    // Nothing to leave: the PC stays registered and its mesh comes back.
    {
      std::lock_guard lock(mu_);
      st_ = old;
      api_ = client;
    }
    return UpLocked();
  }

  if (cfg_.anonymous && old && client) {
    auto reply = client->LogoutAnonymous(logout_ctx, old->node_token);
    base::Result<void> kept;
    if (reply && !reply->node_token.empty()) {
      auto fresh = std::make_shared<State>();
      fresh->server_url = old->server_url;
      fresh->device_name = old->device_name;
      fresh->private_key = old->private_key;
      fresh->update = old->update;
      fresh->ApplyRegister(*reply);
      kept = fresh->Save(cfg_.state_dir);
      if (kept) {
        MakeCurrent(fresh);
        cfg_.Logf("logged out; this PC keeps Tarn ID {}", control::FormatTarnID(fresh->tarn_id));
        return UpLocked();
      }
    } else if (reply) {
      start_anon = true;
      return Delete(cfg_.state_dir);
    }
    const base::Error why = reply ? kept.error() : reply.error();
    cfg_.Logf("logout: keeping this PC registered failed ({}); removing it", why);
    start_anon = true;
  }

  base::Result<void> told;
  if (old && client) told = client->Logout(logout_ctx, old->node_token);
  if (auto r = Delete(cfg_.state_dir); !r) return r;
  cfg_.Logf("logged out");
  return told;
}

}  // namespace tarn::client
