// The mesh transport: the UDP transport under the WireGuard device of the mesh. Peers are
// addressed as node:<id>; for each packet the transport picks the path (the node's direct
// path while it is fresh, else every candidate address and the relay at once). It owns the
// mesh socket, on which relay frames, punch probes and STUN messages share the port with
// WireGuard, and its maintenance task learns the public address, punches holes and keeps the
// relay registration alive.
//
// Thread-safety: every member may be called from any thread. One lock guards the peers, the
// indexes and the STUN state; it is a leaf (no other lock is taken under it), it is never
// held across a socket write or a name resolution. The log function is called from the
// transport's threads, under the lock when a direct path changes, so it must not call back
// into the transport.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/relay/frames.h"
#include "internal/net/ip_addr.h"
#include "internal/wireguard/transport.h"

namespace tarn::magic {

// Resolves a STUN server's host:port text to one IPv4 address and port. It must return soon
// once ctx ends (Close ends it), and should bound its own wait for a resolver that hangs.
using ResolveFn = std::function<base::Result<net::AddrPort>(const base::Context& ctx,
                                                            std::string_view host_port)>;

// The public STUN servers used when Config::stun_servers is absent.
std::span<const std::string_view> DefaultSTUNServers();

struct Config {
  uint32_t node_id = 0;
  // The relay, normalised (an IPv4-mapped address given as plain IPv4); none: no relay at all.
  std::optional<net::AddrPort> relay_addr;
  relay::Token relay_token{};
  // Absent: DefaultSTUNServers(); present and empty: no STUN at all.
  std::optional<std::vector<std::string>> stun_servers;
  // Also offer loopback addresses as own endpoints (tests on one machine).
  bool include_loopback = false;
  // Period of the relay hello; 0 or less: 20 s.
  base::Duration hello_interval{};
  base::LogFn logf;
  // The time source of every timer and freshness rule; null: the machine's clock.
  std::shared_ptr<base::Clock> clock;
  // How STUN server names are resolved; null: the system's resolver.
  ResolveFn resolve;
};

struct Core;

// One node's candidate addresses, for Bind::SetPeers.
struct PeerCandidates {
  uint32_t node_id = 0;
  std::vector<net::AddrPort> candidates;
  // The node's public key as the control server gives it; another key means another device
  // behind the id. Empty: not known (the path is judged by the candidates alone).
  std::string key;
};

class Bind final : public wireguard::Transport {
 public:
  // Datagrams one Send or one receive call takes at most.
  static constexpr size_t kBatchSize = 128;

  // A closed transport with no peers; opens nothing.
  static std::shared_ptr<Bind> New(Config cfg);
  ~Bind() override;

  // The WireGuard transport: datagrams in batches (direct ones sent with segmentation
  // offload, received with coalescing where the system has them); Open starts the maintenance task;
  // Close fires it off and makes the receive function return ErrNetClosed.
  size_t BatchSize() override;
  base::Result<void> Close() override;
  base::Result<wireguard::OpenResult> Open(uint16_t port) override;
  base::Result<wireguard::EndpointPtr> ParseEndpoint(std::string_view text) override;
  base::Result<void> Send(std::span<const std::span<const uint8_t>> packets,
                          const wireguard::EndpointPtr& endpoint) override;
  base::Result<void> SetMark(uint32_t mark) override;

  // Sets a node's candidate addresses (invalid ones, port 0 and repeats dropped), making it
  // known when it is new. Its paths are kept, unless none of the new candidates was one
  // before (the node opened a new socket: it restarted or moved to another network): then
  // they are dropped at once and the search begins, as for a new node, instead of sending to
  // a path that is gone until it goes stale.
  void SetPeerCandidates(uint32_t node_id, std::span<const net::AddrPort> candidates);
  // Makes these the known nodes in one step: each gets its candidates as SetPeerCandidates
  // gives them, its paths dropped also when its key is not the one given before, and every
  // other node is forgotten with its paths.
  void SetPeers(std::span<const PeerCandidates> peers);
  // Forgets a node and its paths.
  void RemovePeer(uint32_t node_id);
  // This node's own endpoints as "ip:port" texts for the map request: the public endpoint
  // first, then the local addresses with the mesh port; at most 8; empty before Open.
  std::vector<std::string> Endpoints();
  // Pins what the mesh socket sends to one interface whatever the routes say (it still
  // receives on every interface); 0 removes the pin. Does nothing while closed; a new socket
  // after Close and Open starts unpinned.
  base::Result<void> BindToInterface(uint32_t interface_index);

  // The node's relay credential from now on (a new registration gives a new one), told to
  // the relay at once while the transport is open.
  void SetRelayToken(const relay::Token& token);

  // The public endpoint learned from STUN or the relay, if any.
  std::optional<net::AddrPort> PublicAddr() const;
  // Whether the relay acknowledged a hello within 2 x the hello interval + 5 s.
  bool RelayConnected() const;
  // "direct ip:port", "relay", "searching" or "unknown".
  std::string PeerPath(uint32_t node_id) const;

 private:
  explicit Bind(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace tarn::magic
