// The inside of Bind, shared by its files: bind.cpp (lifecycle, own endpoints, pinning),
// send.cpp, receive.cpp, peers.cpp (candidates, indexes, direct paths, punching),
// public_addr.cpp (STUN, relay registration) and maintain.cpp (the maintenance task).
// Not part of the package's interface. Every member marked "mu" is read and written with mu
// held; public_addr and relay_ack are atomics read without it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/task.h"
#include "internal/magic/bind.h"
#include "internal/magic/mesh_socket.h"
#include "internal/magic/stun.h"

namespace tarn::magic {

inline constexpr base::Duration kPunchPeriod = std::chrono::seconds(3);
inline constexpr base::Duration kSTUNPeriod = std::chrono::seconds(30);
inline constexpr base::Duration kDefaultHelloInterval = std::chrono::seconds(20);
// A direct path is fresh, and the relay path counts, this long after the node was heard.
inline constexpr base::Duration kFreshness = std::chrono::seconds(45);
inline constexpr base::Duration kReplySpacing = std::chrono::seconds(1);
inline constexpr base::Duration kSTUNResolveAge = std::chrono::minutes(10);
// A STUN server name that did not resolve is not asked for again this long: a resolver that
// hangs would otherwise hold every round up.
inline constexpr base::Duration kSTUNFailedNameAge = std::chrono::minutes(5);
inline constexpr base::Duration kSTUNTxLifetime = std::chrono::minutes(2);
// The relay counts as connected for 2 x the hello interval and this after an acknowledgement.
inline constexpr base::Duration kRelayConnectedSlack = std::chrono::seconds(5);
// While no public endpoint is known, every this many punch ticks run an extra STUN round.
inline constexpr int kExtraSTUNEveryPunchTicks = 4;
inline constexpr size_t kMaxOwnEndpoints = 8;

// Every address that enters the transport is normalised: IPv4-mapped IPv6 becomes IPv4.
inline AddrPort Normalise(const AddrPort& ap) { return {ap.Addr().Unmap(), ap.Port()}; }

struct AddrHash {
  size_t operator()(const Addr& a) const;
  size_t operator()(const AddrPort& ap) const;
};

struct PeerState {
  uint32_t id = 0;
  std::string key;  // as the daemon gave it; empty: not given
  std::vector<AddrPort> candidates;
  AddrPort best;  // unset (invalid) until the node is first heard directly
  base::MonoTime last_rx{};
  base::MonoTime last_relay{};
  base::MonoTime last_reply{};

  // A direct path is fresh while the node was heard directly less than 45 s ago.
  bool DirectOK(base::MonoTime now) const;
};

// The one-shot "closed" signal of one Open, and the wake-ups of its maintenance task. Its
// context ends at Close too, which abandons a name lookup under way.
struct OpenSignal {
  enum Round : unsigned { kHello = 1, kSTUN = 2, kPunch = 4 };  // bits of `due`
  OpenSignal();
  const std::pair<base::Context, base::CancelFn> life;
  std::mutex mu;
  std::condition_variable cv;
  unsigned due = 0;
  bool closed = false;

  void Mark(unsigned what);
  void Close();
};

// A datagram the receive path hands to WireGuard: `size` bytes at the start of the buffer,
// from `node_id`.
struct Delivery {
  size_t size = 0;
  uint32_t node_id = 0;
};

struct Core : std::enable_shared_from_this<Core> {
  explicit Core(Config c);

  const Config cfg;  // after defaults
  base::Clock& clock;

  mutable std::mutex mu;
  std::shared_ptr<MeshSocket> udp;      // mu; null while closed
  std::shared_ptr<OpenSignal> closed;   // mu
  base::Task maintainer;                // mu; the maintenance task of the current Open
  bool open = false;                    // mu
  uint16_t port = 0;                    // mu; kept after Close
  std::unordered_map<uint32_t, PeerState> peers;                                        // mu
  std::unordered_map<AddrPort, uint32_t, AddrHash> by_addr;                             // mu
  std::unordered_map<Addr, boost::container::small_vector<uint32_t, 2>, AddrHash> by_ip;  // mu
  std::vector<AddrPort> stun_addrs;     // mu
  std::map<TxID, base::MonoTime> stun_tx;   // mu
  base::MonoTime stun_resolved{};           // mu
  std::map<std::string, base::MonoTime> stun_failed;  // mu; names by when they last failed
  relay::Token relay_token{};           // mu; cfg's until SetRelayToken
  std::atomic<std::shared_ptr<const AddrPort>> public_addr;
  std::atomic<int64_t> relay_ack{0};  // monotonic ns of the last acknowledgement; 0: never

  bool RelayEnabled() const { return cfg.relay_addr.has_value(); }
  int64_t NowNanos();

  // receive.cpp: the receive function of one Open, and the handling of one datagram that
  // has arrived in buf (also the entry point of the fuzz target).
  wireguard::ReceiveFunc MakeReceive(std::shared_ptr<MeshSocket> sock);
  std::optional<Delivery> HandleDatagram(MeshSocket& sock, std::span<uint8_t> buf, size_t size,
                                         const AddrPort& source);
  std::optional<uint32_t> AttributeLocked(const AddrPort& source) const;

  // peers.cpp
  void ReindexLocked();
  void MarkDirectLocked(const AddrPort& source, uint32_t node_id);
  void HandlePunch(MeshSocket& sock, std::span<const uint8_t> probe, const AddrPort& source);
  void PunchRound(MeshSocket& sock);

  // public_addr.cpp
  void SendHello(MeshSocket& sock);
  void RecordRelayAck(std::span<const uint8_t> frame);
  // Ends early, leaving names unresolved, when ctx ends.
  void STUNRound(MeshSocket& sock, const base::Context& ctx);
  std::vector<AddrPort> ResolveSTUN(const std::vector<std::string>& names,
                                    const base::Context& ctx);
  void HandleSTUN(std::span<const uint8_t> message);
  std::optional<AddrPort> PublicAddr() const;
  bool RelayConnected();
  bool STUNEnabled() const { return !cfg.stun_servers->empty(); }

  // maintain.cpp
  void Maintain(std::shared_ptr<MeshSocket> sock, std::shared_ptr<OpenSignal> signal);
};

// The system resolver for STUN server names (IPv4 only), abandoned when ctx ends.
base::Result<AddrPort> ResolveIPv4(const base::Context& ctx, std::string_view host_port);

// Whether a local interface address may be offered as an own endpoint.
bool UsableLocalAddr(const Addr& a, bool include_loopback);
// The usable addresses of the interfaces that are up, in the system's order.
std::vector<Addr> LocalAddrs(bool include_loopback);

}  // namespace tarn::magic
