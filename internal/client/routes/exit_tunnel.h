// The public server's tunnel: a second WireGuard device on an adapter of its own, with the
// server as its only peer, and what was applied to that adapter (address, DNS servers, the
// host routes that keep the server itself and the control server on the physical path, the
// split default routes).
// BuildExit makes one from the control server's configuration and either returns it running
// or leaves nothing behind; CloseExit takes it apart and undoes every adapter setting.
//
// Thread-safety: an ExitTunnel is owned by the public-server feature and used under its lock;
// the engine inside is safe from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/client/config.h"
#include "internal/client/routes/applied_routes.h"
#include "internal/control/exit.h"
#include "internal/engine/engine.h"
#include "internal/keys/keys.h"
#include "internal/netcfg/netcfg.h"
#include "internal/netcfg/netsh.h"

namespace tarn::client {

inline constexpr std::string_view kPublicTUNName = "NEXLOR Tarn Public";
inline constexpr int kExitDefaultMTU = 1420;
inline constexpr base::Duration kExitKeepalive = std::chrono::seconds(25);

struct ExitTunnel {
  control::Exit loc;  // as the configuration named it
  std::shared_ptr<engine::Engine> eng;
  keys::PublicKey peer;  // the server's key, under which the engine reports it
  std::string ifname;    // the adapter's actual name
  std::string endpoint;  // "ip:port"
  base::Time since;           // shown
  base::MonoTime since_mono;  // for the tunnel's age
  netcfg::ExitConfig net;  // what was applied to the adapter
  bool routed = false;     // `net` is in force
  // The routes were seen in force once applied: only then does their absence mean they went.
  bool routes_seen = false;

  // The server peer as the engine reports it; none when the status cannot be read or the
  // server is missing from it.
  std::optional<engine::PeerStatus> Server() const;
  // The server's last handshake on the monotonic clock, for its age; zero when there is none.
  base::MonoTime LastHandshake() const;
};

struct ExitSettings {
  const Config& config;  // skip_netcfg, tun_factory, verbose, log, clock
  netcfg::Netsh* netsh = nullptr;  // none: no adapter settings
  base::Context ctx = base::Context::Background();  // bounds the adapter settings
  // Addresses that keep the physical path beside the server's (the control server's).
  std::vector<netcfg::HostRoute> direct;
  // Where what outlives the service is recorded until it is taken away; none: nowhere.
  AppliedRoutes* record = nullptr;
};

// Builds and starts the tunnel. Failures read "public server: ..." as the steps name them, or
// the engine's own error; whatever was made before the failure is closed again.
base::Result<ExitTunnel> BuildExit(const control::ExitConfig& cfg, const ExitSettings& settings);

// Removes the host route and the DNS servers when they were applied, then closes the engine
// and with it the adapter (its address and split routes go with it). Each failure is logged.
void CloseExit(ExitTunnel& tunnel, const ExitSettings& settings);

// Puts the adapter settings of a running tunnel back after its routes went (the adapter's link
// went down and up, the PC's address or default route changed): the host routes found afresh
// on the PC's physical path, then all of it applied again. The tunnel itself stays as it is;
// a failure ("public server: ...") leaves it to be built afresh.
base::Result<void> RerouteExit(ExitTunnel& tunnel, const ExitSettings& settings);

}  // namespace tarn::client
