// Every timer of a peer, named for what it does, and the events that arm and cancel them:
// handshake retransmission and giving up, keepalives after received data, a new handshake
// when sent data gets no answer, the persistent keepalive and the erasing of old keys.
//
// Timers are lazy: an event only moves a deadline, and one clock timer per kind wakes at the
// earliest deadline, so the per-packet cost is a lock and a store. Expiry handlers run on the
// clock's thread and call TimerActions, which must return quickly. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/clock.h"

namespace tarn::wireguard {

// What the timers ask of their peer.
class TimerActions {
 public:
  virtual ~TimerActions() = default;
  virtual void SendHandshakeInitiation(bool retry) = 0;
  virtual void SendKeepalive() = 0;
  // The handshake was given up: drop the packets waiting for it.
  virtual void DropStagedPackets() = 0;
  virtual void ZeroKeyMaterial() = 0;
  virtual void ClearEndpointSource() = 0;
  virtual void LogVerbose(const std::string& line) = 0;
};

// A deadline with one clock timer behind it.
class LazyTimer {
 public:
  LazyTimer(base::Clock& clock, std::function<void()> expire);
  ~LazyTimer();
  // Sets the deadline to now + d.
  void Mod(base::Duration d);
  void Del();
  bool Pending() const;
  // Arms nothing any more. Waits for a running handler, unless called from inside it.
  void Stop();
  // Allows arming again after Stop.
  void Start();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class PeerTimers {
 public:
  PeerTimers(base::Clock& clock, TimerActions& actions);

  void Start();
  // Cancels every timer and arms none until Start.
  void Stop();

  // The events, each with the moment it must be called:
  // Call after sending a transport packet that carries data (not a keepalive).
  void DataSent();
  // Call after receiving an authentic transport packet that carries data.
  void DataReceived();
  // Call after sending any authenticated packet: data, keepalive or handshake message.
  void AnyAuthenticatedPacketSent();
  // Call after receiving any authenticated packet: data, keepalive or handshake message.
  void AnyAuthenticatedPacketReceived();
  // Call after sending or receiving any authenticated packet.
  void AnyAuthenticatedPacketTraversal();
  // Call after sending a handshake initiation.
  void HandshakeInitiated();
  // Call after a handshake completed: the response consumed, or the first packet of a
  // session we answered received.
  void HandshakeComplete();
  // Call after deriving a new session's keys, in either role.
  void SessionDerived();

  // A new handshake attempt that is not a retry starts counting afresh.
  void ResetHandshakeAttempts() { handshake_attempts_ = 0; }
  int HandshakeAttempts() const { return handshake_attempts_; }
  void SetPersistentKeepalive(uint16_t seconds) { persistent_keepalive_ = seconds; }
  uint16_t PersistentKeepalive() const { return persistent_keepalive_; }
  bool ZeroKeyPending() const { return zero_key_material_.Pending(); }

 private:
  base::Duration Jitter();
  void ExpiredRetransmitHandshake();
  void ExpiredSendKeepalive();
  void ExpiredNewHandshake();
  void ExpiredZeroKeyMaterial();
  void ExpiredPersistentKeepalive();

  TimerActions& actions_;
  std::atomic<int> handshake_attempts_{0};
  std::atomic<bool> need_another_keepalive_{false};
  std::atomic<uint16_t> persistent_keepalive_{0};
  LazyTimer retransmit_handshake_;
  LazyTimer send_keepalive_;
  LazyTimer new_handshake_;
  LazyTimer zero_key_material_;
  LazyTimer persistent_keepalive_timer_;
};

}  // namespace tarn::wireguard
