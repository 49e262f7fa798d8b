// The daemon's login and logout: each takes the mesh down under the lifecycle lock, changes
// the identity and brings the mesh back up when there is one.
#include "internal/client/daemon.h"
#include "internal/client/register.h"
#include "internal/control/tarn_id.h"

namespace tarn::client {

void Daemon::makeCurrent(std::shared_ptr<State> state) {
  std::optional<control::Client> client;
  if (state) client = control::NewClient(state->server_url);
  std::lock_guard lock(mu);
  st = std::move(state);
  api = std::move(client);
}

base::Result<void> Daemon::Login(const base::Context& login_ctx, std::string server_url,
                                 std::string email, std::string password,
                                 std::string device_name) {
  std::lock_guard lifecycle(life);
  downLocked();  // also when the login then fails
  Config login = cfg;
  login.ServerURL = std::move(server_url);
  login.Email = std::move(email);
  login.Password = std::move(password);
  login.DeviceName = std::move(device_name);
  auto registered = client::Login(login_ctx, login);
  if (!registered) {
    setError(registered.error());
    return base::Fail(registered.error());
  }
  auto state = std::make_shared<State>(std::move(*registered));
  control::Client client = control::NewClient(state->server_url);
  {
    std::lock_guard lock(mu);
    st = state;
    api = std::move(client);
    lastError.clear();
  }
  cfg.logf("logged in as {:?} on {:?} ({})", state->device_name, state->network_name,
           state->node_ip);
  return upLocked();
}

base::Result<void> Daemon::Logout(const base::Context& logout_ctx) {
  bool start_anon = false;
  base::Result<void> result;
  {
    std::lock_guard lifecycle(life);
    result = logoutLocked(logout_ctx, start_anon);
  }
  // The loop takes the lifecycle lock itself, so it can only run once this call is over.
  if (start_anon) startAnonLoop();
  return result;
}

base::Result<void> Daemon::logoutLocked(const base::Context& logout_ctx, bool& start_anon) {
  endAllOut();
  downLocked();
  applyFileShare(false);

  std::shared_ptr<State> old;
  std::optional<control::Client> client;
  {
    std::lock_guard lock(mu);
    old = std::exchange(st, nullptr);
    client = std::exchange(api, std::nullopt);
    peers.clear();
    lastError.clear();
    sessions.clear();
  }

  if (old && old->anonymous) {
    // Nothing to leave: the PC stays registered and its mesh comes back.
    {
      std::lock_guard lock(mu);
      st = old;
      api = client;
    }
    return upLocked();
  }

  if (cfg.Anonymous && old && client) {
    auto reply = client->LogoutAnonymous(logout_ctx, old->node_token);
    base::Result<void> kept;
    if (reply && !reply->node_token.empty()) {
      auto fresh = std::make_shared<State>();
      fresh->server_url = old->server_url;
      fresh->device_name = old->device_name;
      fresh->private_key = old->private_key;
      fresh->update = old->update;
      fresh->applyRegister(*reply);
      kept = fresh->Save(cfg.StateDir);
      if (kept) {
        makeCurrent(fresh);
        cfg.logf("logged out; this PC keeps Tarn ID {}", control::FormatTarnID(fresh->tarn_id));
        return upLocked();
      }
    } else if (reply) {
      start_anon = true;
      return Delete(cfg.StateDir);
    }
    const base::Error why = reply ? kept.error() : reply.error();
    cfg.logf("logout: keeping this PC registered failed ({}); removing it", why);
    start_anon = true;
  }

  base::Result<void> told;
  if (old && client) told = client->Logout(logout_ctx, old->node_token);
  if (auto r = Delete(cfg.StateDir); !r) return r;
  cfg.logf("logged out");
  return told;
}

}  // namespace tarn::client
