// The WireGuard engine: one device in this process on a pluggable transport and adapter,
// driven only through the configuration text. The mesh engine runs on the mesh transport
// with peers addressed as node:<id>; the public-server engine on plain UDP with the server as
// its only peer.
//
// An Engine has no lock of its own: the device serialises the set and get operations, so
// every member may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/keys/keys.h"
#include "internal/wireguard/adapter.h"
#include "internal/wireguard/device.h"
#include "internal/net/ip_addr.h"
#include "internal/wireguard/transport.h"

namespace tarn::engine {

// One mesh peer for SetPeers.
struct Peer {
  uint32_t node_id = 0;
  keys::PublicKey public_key;
  std::vector<net::Prefix> allowed_ips;
  // Zero or less means 25 s.
  base::Duration keepalive{};
};

// One peer as the device reports it.
struct PeerStatus {
  keys::PublicKey public_key;
  // node:<id> for a mesh peer, address:port for the public server.
  std::string endpoint;
  // The zero time when no handshake happened. For showing; its age is measured from
  // last_handshake_mono, which a change of the wall clock does not move.
  base::Time last_handshake{};
  base::MonoTime last_handshake_mono{};
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
};

// How the device logs: through a logger of its own, not the caller's log lines.
struct EngineOptions {
  // Also write the device's DEBUG lines.
  bool verbose = false;
  // Where the device's lines go; none: nowhere.
  base::LogFn log;
  // The time source of the device's timers and of its lines' date and time; null: the
  // machine's.
  base::Clock* clock = nullptr;
};

class Engine {
 public:
  // Builds the device on the adapter and transport, down, logging through DeviceLogger. A
  // zero key fails before anything is built.
  static base::Result<std::unique_ptr<Engine>> New(const keys::PrivateKey& private_key,
                                                   std::shared_ptr<wireguard::Transport> transport,
                                                   std::shared_ptr<wireguard::Adapter> adapter,
                                                   EngineOptions options = {});
  ~Engine();

  // Brings the device up (it opens the transport).
  base::Result<void> Up();
  // Closes the device, its adapter and its transport.
  void Close();
  // Makes these the device's only peers.
  base::Result<void> SetPeers(const std::vector<Peer>& peers);
  // Makes the public server the device's only peer. preshared_hex is 64 hex digits or empty.
  base::Result<void> SetUplink(const keys::PublicKey& server, std::string_view preshared_hex,
                               const net::AddrPort& endpoint, base::Duration keepalive,
                               const std::vector<net::Prefix>& allowed_ips);
  // Every peer as the device reports it, by key.
  base::Result<std::map<keys::PublicKey, PeerStatus>> Status();

  // The device, for callers that serve its configuration text (the UAPI socket).
  const std::shared_ptr<wireguard::Device>& device() const { return device_; }

 private:
  explicit Engine(std::shared_ptr<wireguard::Device> device) : device_(std::move(device)) {}
  std::shared_ptr<wireguard::Device> device_;
};

// The set texts and the reading of the get text, as Engine applies them.
std::string PeersText(const std::vector<Peer>& peers);
std::string UplinkText(const keys::PublicKey& server, std::string_view preshared_hex,
                       const net::AddrPort& endpoint, base::Duration keepalive,
                       const std::vector<net::Prefix>& allowed_ips);
std::map<keys::PublicKey, PeerStatus> ParseStatus(std::string_view get_text);

// Exactly 64 hexadecimal digits of either case; otherwise "bad hex key length" (or the
// decoder's error for a bad digit).
base::Result<keys::KeyBytes> DecodeHexKey(std::string_view text);

// The device's logger: lines "ERROR: wg: " (or "DEBUG: wg: ", only when verbose) followed by
// the local date and time of `clock` and the message, each given whole to `log`.
wireguard::Logger DeviceLogger(bool verbose, base::LogFn log, base::Clock& clock);

// An adapter and its actual name.
struct TUN {
  std::shared_ptr<wireguard::Adapter> adapter;
  std::string name;
};

// The system adapter: here a Linux TUN interface (its name made valid for Linux), with the
// MTU (1280 when zero or less). The user-space adapter with its own TCP/IP stack is
// NewNetstackTUN (netstack_tun.h).
base::Result<TUN> NewSystemTUN(std::string_view name, int mtu);

inline constexpr base::ErrorKind ErrPrivateKeyRequired{"engine: private key required"};
inline constexpr base::ErrorKind ErrBadHexKeyLength{"bad hex key length"};

}  // namespace tarn::engine
