// The Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s handshake: building and consuming initiations and
// responses, and deriving the transport keys from a finished handshake. Each peer has one
// Handshake, guarded by its own mutex: the Consume functions take it themselves, the others
// expect the caller to hold it. The static identity must not change while they run (the
// device holds its identity lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "internal/base/time.h"
#include "internal/wireguard/crypto.h"
#include "internal/wireguard/messages.h"
#include "internal/wireguard/replay.h"
#include "internal/wireguard/tai64n.h"

namespace tarn::wireguard {

// The device's own key pair.
struct StaticIdentity {
  Key private_key{};
  Key public_key{};
  bool present = false;
  // Names this key pair among all that the process has made (never 0 once made by
  // MakeStaticIdentity), so that a DH cached for one key pair is never used with another.
  uint64_t generation = 0;
};

// The key pair of a private key (absent for all zeros), under a fresh generation.
StaticIdentity MakeStaticIdentity(const Key& private_key);

enum class HandshakeState {
  kZeroed,
  kInitiationCreated,
  kInitiationConsumed,
  kResponseCreated,
  kResponseConsumed,
};

struct Handshake {
  std::mutex mu;
  HandshakeState state = HandshakeState::kZeroed;
  Key hash{};
  Key chaining_key{};
  Key local_ephemeral{};
  Key remote_ephemeral{};
  Key remote_static{};
  // DH of our static key and the peer's, computed by the first handshake that needs it
  // and kept for the identity generation it was computed with (0: none yet); all zeros
  // when it is unusable. Peers that never handshake cost no DH.
  Key precomputed_static_static{};
  uint64_t static_static_generation = 0;
  Key preshared_key{};
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
  // The greatest initiation timestamp accepted from the peer.
  Timestamp latest_timestamp{};
  base::MonoTime last_initiation_consumed{};
  base::MonoTime last_sent_initiation{};

  // Forgets the running handshake; the peer's keys, timestamp and times stay.
  void Clear();
};

// One session's transport keys. The send counter is taken atomically by senders; the replay
// window belongs to the device's inbound task.
struct Keypair {
  Key send_key{};
  Key receive_key{};
  std::atomic<uint64_t> send_counter{0};
  ReplayWindow replay;
  base::MonoTime created{};
  bool initiator = false;
  uint32_t local_index = 0;
  uint32_t remote_index = 0;

  ~Keypair();
};

// The DH of the two static keys for this identity, computed now unless the handshake already
// holds it for the identity's generation; all zeros when unusable. After remote_static
// changes, ForgetStaticStatic must drop the old value.
const Key& StaticStatic(const StaticIdentity& id, Handshake& hs);
void ForgetStaticStatic(Handshake& hs);

// Fills an initiation (macs left zero) and moves the handshake to kInitiationCreated.
bool CreateInitiation(const StaticIdentity& id, Handshake& hs, base::Time wall,
                      uint32_t local_index, MessageInitiation& out);

// Decrypts an initiation. `lookup` maps the initiator's static key to its handshake (null
// for an unknown peer). Returns that handshake in kInitiationConsumed, or null when the
// message fails, the peer is unknown, its timestamp is not newer than the last one, or the
// peer's initiations come too fast.
Handshake* ConsumeInitiation(const StaticIdentity& id, const MessageInitiation& msg,
                             base::MonoTime now,
                             const std::function<Handshake*(const Key& remote_static)>& lookup);

// Fills a response to a consumed initiation and moves the handshake to kResponseCreated.
bool CreateResponse(Handshake& hs, uint32_t local_index, MessageResponse& out);

// Decrypts a response to our initiation; hs is the handshake the receiver index names.
bool ConsumeResponse(const StaticIdentity& id, Handshake& hs, const MessageResponse& msg);

// Derives the session of a handshake in kResponseCreated (responder) or kResponseConsumed
// (initiator) and clears the handshake; false in any other state.
bool BeginSession(Handshake& hs, base::MonoTime now, Keypair& out);

}  // namespace tarn::wireguard
