// The status record and renaming this device.
#include "internal/base/strings.h"
#include "internal/client/backup/report.h"
#include "internal/client/daemon.h"
#include "internal/client/host.h"
#include "internal/client/peer_status.h"
#include "internal/control/tarn_id.h"
#include "internal/version/version.h"

namespace tarn::client {
namespace {

// Counted in bytes after trimming: 64 pass, 65 are refused.
constexpr size_t kMaxNameBytes = 64;

// Only a Tarn ID of nine characters is formatted; another length, such as an empty one, passes
// through unchanged.
control::Node SelfOf(const State& st) {
  return {.id = st.node_id,
          .name = st.device_name,
          .ip = st.node_ip,
          .os = std::string(HostOS()),
          .tarn_id = st.tarn_id.size() == 9 ? control::FormatTarnID(st.tarn_id) : st.tarn_id};
}

}  // namespace

// Copies the shared fields under one lock, so that they belong together, and asks the features and
// the mesh after releasing it. The shared pointer keeps the mesh object alive even if Teardown
// runs meanwhile.
client::Status Daemon::Status() {
  client::Status out{.version = ProgramVersion()};
  std::optional<State> st;
  std::shared_ptr<const Mesh> mesh;
  std::vector<control::Node> peers;
  {
    std::lock_guard lock(mu_);
    if (st_) st = *st_;
    mesh = mesh_;
    peers = peers_;
    out.since = since_;
    out.last_sync = last_sync_;
    out.last_error = last_error_;
  }
  out.running = mesh != nullptr;
  // An anonymous PC has a State and a node but does not count as logged in.
  out.logged_in = st && !st->anonymous;
  if (mesh) out.interface_name = mesh->ifname;
  if (st) {
    out.relay_addr = st->relay_addr;
    out.server_url = st->server_url;
    out.email = st->email;
    out.node = SelfOf(*st);
    out.network = {.id = st->network_id, .name = st->network_name, .cidr = st->network_cidr};
  }

  // Points into the local copy, and is null when there is no identity.
  const State* state = st ? &*st : nullptr;
  out.exit = features_.public_server->View(state);
  out.via = features_.via->View(state);
  if (st) {
    out.share.enabled = !st->share_off;
    if (mesh) out.share.stats = mesh->share->Stats();
  }
  out.remote = features_.remote->View(state);
  out.services = features_.shared_programs->View(state);
  out.file_share = features_.file_sharing->View(state);
  if (st) {
    std::lock_guard lock(mu_);
    // Checked again because a logout may have cleared st_ since the first lock was released.
    if (st_) {
      if (const backup::Alert* alert = OpenAlert(*st_)) out.backup_alert = alert->first;
    }
  }

  out.hostname = OSHostname().value_or("");
  const InternetAddress::Found internet = features_.internet->Internet();
  out.internet_ip = internet.ip;
  out.internet_at = internet.at;
  out.update = features_.updates->View(state);

  if (mesh) {
    out.relay_connected = mesh->bind->RelayConnected();
    if (auto pub = mesh->bind->PublicAddr()) out.public_addr = pub->String();
    out.endpoints = mesh->bind->Endpoints();
  }
  out.peers = PeerStatuses(peers, mesh.get(), cfg_.clock->Mono());
  // Comes last because the word is derived from the fields filled in above.
  out.state = std::string(StateWord(out, out.logged_in, out.running));
  return out;
}

// The server is asked first, so a refusal changes nothing here. Token and client are copied to
// keep mu_ free during the request.
base::Result<void> Daemon::Rename(const base::Context& ctx, std::string_view wanted) {
  const std::string name(base::TrimSpace(wanted));
  if (name.empty() || name.size() > kMaxNameBytes) {
    return base::Fail(base::Error("a device name has 1 to 64 characters"));
  }
  std::string token;
  std::optional<control::Client> api;
  {
    std::lock_guard lock(mu_);
    if (!st_ || !api_) return base::Fail(base::Error(ErrNotLoggedIn));
    token = st_->node_token;
    api = api_;
  }
  if (auto r = api->Rename(ctx, token, name); !r) return r;
  base::Result<void> saved;
  {
    std::lock_guard lock(mu_);
    // A logout during the request may have removed the identity.
    if (!st_) return base::Fail(base::Error(ErrNotLoggedIn));
    st_->device_name = name;
    saved = st_->Save(cfg_.state_dir);
  }
  // Logged even if saving failed, since the server and the State in memory have the new name; the
  // caller gets the save error.
  cfg_.Logf("renamed this device to {:?}", name);
  return saved;
}

}  // namespace tarn::client
