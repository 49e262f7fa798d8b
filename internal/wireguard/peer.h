// One configured peer: its static key, handshake, sessions (previous, current and the next
// one that waits for confirmation), endpoint, counters, timers and the packets staged while
// no session is usable. Owned by the device through shared_ptr; jobs in flight hold it too.
//
// Locks, each a leaf except where named: handshake.mu, keypairs_mu_, endpoint_mu_,
// staged_mu_ (which may take keypairs_mu_ inside it).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/time.h"
#include "internal/wireguard/cookie.h"
#include "internal/wireguard/noise.h"
#include "internal/wireguard/queueing.h"
#include "internal/wireguard/timers.h"
#include "internal/wireguard/transport.h"

namespace tarn::wireguard {

class DeviceCore;

class Peer : public std::enable_shared_from_this<Peer>, public TimerActions {
 public:
  Peer(DeviceCore& device, const Key& public_key);
  ~Peer() override;

  const Key& PublicKey() const { return public_key_; }
  // The short form used in log lines.
  const std::string& Name() const { return name_; }

  void Start();
  // Stops the timers and forgets sessions, the handshake and staged packets.
  void Stop();
  bool Running() const { return running_.load(std::memory_order_acquire); }

  // Endpoint (roaming keeps the object a receive function returned).
  EndpointPtr Endpoint();
  void SetEndpoint(EndpointPtr endpoint);
  // Cheap check whether `e` already is the endpoint.
  bool IsEndpoint(const wireguard::Endpoint* e) const {
    return endpoint_raw_.load(std::memory_order_relaxed) == e;
  }

  // Sessions.
  std::shared_ptr<Keypair> CurrentKeypair();
  // Whether the current session may still send.
  bool HasUsableSession();
  // Installs a fresh session; as initiator it is used at once, as responder it waits in
  // `next` for the first packet that confirms it.
  void InstallKeypair(std::shared_ptr<Keypair> keypair);
  // A packet arrived on `keypair`: a confirmed `next` becomes current. True when it did.
  bool ReceivedWith(const Keypair* keypair);
  // Makes the current session unusable for sending (a key changed).
  void ExpireCurrentKeypairs();

  // Packets to send. Staging takes the elements; they are sent as soon as a session allows.
  void StagePackets(Element* const* elems, size_t n);
  void SendStagedPackets();

  // Counters and state for the configuration text.
  std::atomic<uint64_t> rx_bytes{0};
  std::atomic<uint64_t> tx_bytes{0};
  // Nanoseconds since 1970 of the last completed handshake; 0 when none.
  std::atomic<int64_t> last_handshake_ns{0};  // wall clock, shown; 0: none yet
  std::atomic<base::MonoTime> last_handshake_mono{};  // for its age; zero: none yet

  // Called by the device after a handshake completed (either role).
  void HandshakeCompleted();

  // TimerActions.
  void SendHandshakeInitiation(bool retry) override;
  void SendKeepalive() override;
  void DropStagedPackets() override;
  void ZeroKeyMaterial() override;
  void ClearEndpointSource() override;
  void LogVerbose(const std::string& line) override;

  Handshake handshake;
  CookieGenerator cookies;
  PeerTimers timers;
  // Set while the initiator asked for a rekey on an old session, so it asks once.
  std::atomic<bool> sent_lastminute_handshake{false};
  // Set while an initiation waits for the handshake task, so busy traffic asks only once.
  std::atomic<bool> initiation_queued{false};

 private:
  void DropKeypair(std::shared_ptr<Keypair>& k);

  DeviceCore& device_;
  const Key public_key_;
  const std::string name_;
  std::atomic<bool> running_{false};

  mutable std::mutex endpoint_mu_;
  EndpointPtr endpoint_;
  std::atomic<const wireguard::Endpoint*> endpoint_raw_{nullptr};

  std::mutex keypairs_mu_;
  std::shared_ptr<Keypair> previous_, current_, next_;

  std::mutex staged_mu_;
  std::deque<Element*> staged_;
};

}  // namespace tarn::wireguard
