// Bringing the mesh up and taking it down as the daemon does it, and applying peer lists to
// the running mesh.
#include <array>

#include "internal/client/daemon.h"
#include "internal/client/peers.h"
#include "internal/netcfg/netcfg.h"

namespace tarn::client {
namespace {

// The name is printed with {:?}, quoted and escaped, so that a line break in it cannot split the
// log line.
void LogUp(const Config& cfg, const Mesh& mesh, const State& st) {
  if (!mesh.relay) {
    cfg.Logf("up: {} is {} on network {:?} ({}), direct peer-to-peer", mesh.ifname,
             mesh.node_prefix.String(), st.network_name, st.network_cidr);
    return;
  }
  cfg.Logf("up: {} is {} on network {:?} ({}), direct peer-to-peer with relay fallback {}",
           mesh.ifname, mesh.node_prefix.String(), st.network_name, st.network_cidr,
           mesh.relay->String());
}

}  // namespace

// Call it with neither mu_ nor peers_mu_ held, since the steps below lock both, and with the old
// mesh already torn down, as RestartMesh does. If building fails, the daemon's fields stay as they
// were.
base::Result<void> Daemon::BringUp(const State& st) {
  auto built = BuildMesh(st, {.config = cfg_, .netsh = netsh_.get(), .ctx = DaemonContext()});
  if (!built) return base::Fail(built.error());
  auto mesh = std::make_shared<const Mesh>(std::move(*built));
  {
    std::lock_guard lock(mu_);
    // The mesh is published before the peers are applied because ApplyPeersHeld takes it from
    // mesh_; finding null there, it would only store the list and report success.
    mesh_ = mesh;
    since_ = cfg_.clock->Now();
    last_error_.clear();
  }
  for (MeshService* service : features_.OnMeshAddress()) service->StartServing(st, mesh->node_ip);
  LogUp(cfg_, *mesh, st);
  // A mesh whose saved peers the engine refuses is no working mesh: nothing stays half up.
  if (auto r = ApplyPeers(st.peers); !r) {
    Teardown();
    return r;
  }
  return {};
}

// May be called again: without a mesh it still stops the services, then returns without closing or
// logging anything.
void Daemon::Teardown() {
  for (MeshService* service : features_.OnMeshAddress()) service->StopServing();
  std::shared_ptr<const Mesh> mesh;
  {
    std::lock_guard apply(peers_mu_);
    // Routes go first, because DropRoutes reads the adapter's name from mesh_, which is cleared
    // just below. The lock order is peers_mu_, then mu_.
    DropRoutes();
    std::lock_guard lock(mu_);
    mesh = std::exchange(mesh_, nullptr);
    guest_list_.clear();
  }
  if (!mesh) return;
  mesh->Close();
  cfg_.Logf("down");
}

// Holding peers_mu_ throughout keeps two lists from being applied interleaved.
base::Result<void> Daemon::ApplyPeers(const std::vector<control::Node>& peers) {
  std::lock_guard apply(peers_mu_);
  return ApplyPeersHeld(peers);
}

// The caller holds peers_mu_ but not mu_. With no mesh up, the list is only remembered and the
// call succeeds.
base::Result<void> Daemon::ApplyPeersHeld(const std::vector<control::Node>& peers) {
  uint32_t via = 0;
  std::vector<control::Node> guests;
  {
    std::lock_guard lock(mu_);
    via = st_ ? st_->via : 0;
    guests = Guests(sessions_, peers, cfg_.clock->Now());
  }
  const EnginePeers wanted = EnginePeersOf(peers, guests, via);
  std::shared_ptr<const Mesh> mesh;
  {
    std::lock_guard lock(mu_);
    mesh = mesh_;
    peers_ = peers;
    guest_list_ = guests;
  }
  if (mesh) {
    mesh->share->SetGuests(kGuestPort, wanted.guest_addrs);
    std::vector<magic::PeerCandidates> candidates;
    candidates.reserve(peers.size() + guests.size());
    // Guests are no peers of this network, but they need connection candidates too, so both lists
    // go to the bind in one call.
    for (const Nodes* list : std::array<const Nodes*, 2>{&peers, &guests}) {
      for (const control::Node& n : *list) {
        candidates.push_back({n.id, CandidatesOf(n), n.public_key});
      }
    }
    mesh->bind->SetPeers(candidates);
  }
  ApplyRoutes(guests);
  features_.file_sharing->PeersChanged(peers);
  if (!mesh) return {};
  return mesh->engine->SetPeers(wanted.peers);
}

// Changes only the difference. With routes to A and B in place and guests B and C wanted, it adds
// C and removes A. Both sides are ordered sets, as set_difference requires; a guest whose address
// does not parse gets no route.
void Daemon::ApplyRoutes(const std::vector<control::Node>& guests) {
  std::set<net::Addr> wanted;
  for (const control::Node& g : guests) {
    if (auto ip = net::ParseAddr(g.ip)) wanted.insert(*ip);
  }
  std::string ifname;
  std::vector<net::Addr> add, remove;
  {
    std::lock_guard lock(mu_);
    if (!netsh_ || !mesh_) return;
    ifname = mesh_->ifname;
    std::ranges::set_difference(wanted, routes_, std::back_inserter(add));
    std::ranges::set_difference(routes_, wanted, std::back_inserter(remove));
    routes_ = wanted;
  }
  const base::Context ctx = DaemonContext();
  for (const net::Addr& a : add) {
    if (auto r = netcfg::AddHostRoute(ctx, *netsh_, ifname, a); !r) {
      cfg_.Logf("remote desktop: route to {}: {}", a.String(), r.error());
    }
  }
  for (const net::Addr& a : remove) {
    (void)netcfg::RemoveHostRoute(ctx, *netsh_, ifname, a);
  }
}

// Takes the routes out under the lock and removes them after releasing it. Without an adapter name
// there is nothing to run, but the set is emptied all the same.
void Daemon::DropRoutes() {
  std::string ifname;
  std::set<net::Addr> routes;
  {
    std::lock_guard lock(mu_);
    if (mesh_) ifname = mesh_->ifname;
    routes = std::exchange(routes_, {});
  }
  if (!netsh_ || ifname.empty()) return;
  const base::Context ctx = DaemonContext();
  for (const net::Addr& a : routes) {
    (void)netcfg::RemoveHostRoute(ctx, *netsh_, ifname, a);
  }
}

}  // namespace tarn::client
