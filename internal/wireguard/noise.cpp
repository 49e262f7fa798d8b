// The handshake follows these message patterns; their tokens label the steps below:
//   <- s                  pre-message: the initiator knows the responder's static key
//   -> e, es, s, ss       initiation, with a timestamp as payload
//   <- e, ee, se, psk     response, with an empty payload
// Each token mixes into the chaining key and the hash as the Noise framework defines it,
// with the protocol's KDF and BLAKE2s; the session keys come from the final chaining key.
#include "internal/wireguard/noise.h"

#include <cstring>
#include <string_view>

#include "internal/wireguard/constants.h"

namespace tarn::wireguard {
namespace {

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";

Bytes Text(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

struct Initial {
  Key chaining_key;
  Key hash;
};

const Initial& InitialState() {
  static const Initial init = [] {
    Initial i;
    i.chaining_key = Blake2s({Text(kConstruction)});
    i.hash = Blake2s({i.chaining_key, Text(kIdentifier)});
    return i;
  }();
  return init;
}

void MixHash(Key& hash, Bytes data) { hash = Blake2s({hash, data}); }

void MixKey(Key& ck, Bytes data) { Kdf1(ck, data, ck); }

// Zeroes secrets of a failed attempt on every return path.
struct Scratch {
  Key ck{}, hash{}, k{}, dh{}, eph{};
  ~Scratch() {
    Wipe(ck);
    Wipe(hash);
    Wipe(k);
    Wipe(dh);
    Wipe(eph);
  }
};

// Token e, sent: a fresh ephemeral key, its public half written into the message and mixed
// into the hash and the chaining key.
void SendEphemeral(Scratch& s, uint8_t* out) {
  s.eph = NewEphemeralKey();
  Key pub;
  X25519Base(pub, s.eph);
  std::memcpy(out, pub.data(), kKeyLen);
  MixHash(s.hash, pub);
  MixKey(s.ck, pub);
}

// Token e, received: the other side's ephemeral key, mixed in the same way.
Key ReceiveEphemeral(Scratch& s, const uint8_t* in) {
  Key pub;
  std::memcpy(pub.data(), in, kKeyLen);
  MixHash(s.hash, pub);
  MixKey(s.ck, pub);
  return pub;
}

// Tokens es and ss: a DH result that keys the encrypted field after it. False when the
// result is all zeros (a low-order point).
bool MixDhIntoKey(Scratch& s, const Key& private_key, const Key& public_key) {
  if (!X25519(s.dh, private_key, public_key)) return false;
  Kdf2(s.ck, s.dh, s.ck, s.k);
  return true;
}

// Tokens ee and se: a DH result mixed into the chaining key only.
bool MixDh(Scratch& s, const Key& private_key, const Key& public_key) {
  if (!X25519(s.dh, private_key, public_key)) return false;
  MixKey(s.ck, s.dh);
  return true;
}

// Token psk: the preshared key (zeros when none) mixed into the chaining key and the hash;
// it keys the response's empty payload.
void MixPresharedKey(Scratch& s, const Key& preshared_key) {
  Key tau;
  Kdf3(s.ck, preshared_key, s.ck, tau, s.k);
  MixHash(s.hash, tau);
  Wipe(tau);
}

}  // namespace

void Handshake::Clear() {
  Wipe(hash);
  Wipe(chaining_key);
  Wipe(local_ephemeral);
  Wipe(remote_ephemeral);
  state = HandshakeState::kZeroed;
  local_index = 0;
  remote_index = 0;
}

Keypair::~Keypair() {
  Wipe(send_key);
  Wipe(receive_key);
}

StaticIdentity MakeStaticIdentity(const Key& private_key) {
  static std::atomic<uint64_t> generations{0};
  StaticIdentity id;
  id.generation = generations.fetch_add(1, std::memory_order_relaxed) + 1;
  if (IsZero(private_key)) return id;
  id.private_key = private_key;
  X25519Base(id.public_key, private_key);
  id.present = true;
  return id;
}

const Key& StaticStatic(const StaticIdentity& id, Handshake& hs) {
  if (hs.static_static_generation != id.generation || id.generation == 0) {
    if (!id.present || !X25519(hs.precomputed_static_static, id.private_key, hs.remote_static)) {
      Wipe(hs.precomputed_static_static);
    }
    hs.static_static_generation = id.generation;
  }
  return hs.precomputed_static_static;
}

void ForgetStaticStatic(Handshake& hs) {
  Wipe(hs.precomputed_static_static);
  hs.static_static_generation = 0;
}

bool CreateInitiation(const StaticIdentity& id, Handshake& hs, base::Time wall,
                      uint32_t local_index, MessageInitiation& out) {
  if (!id.present || IsZero(StaticStatic(id, hs))) return false;
  Scratch s;
  s.ck = InitialState().chaining_key;
  s.hash = InitialState().hash;
  // Pre-message <- s: the responder's static key is known.
  MixHash(s.hash, hs.remote_static);
  std::memset(&out, 0, sizeof out);
  out.type = kMessageInitiation;
  out.sender = local_index;

  // -> e
  SendEphemeral(s, out.ephemeral);
  // -> es
  if (!MixDhIntoKey(s, s.eph, hs.remote_static)) return false;
  // -> s
  Seal(out.encrypted_static, s.k, 0, id.public_key, s.hash);
  MixHash(s.hash, out.encrypted_static);
  // -> ss, from the precomputed DH of the two static keys
  Kdf2(s.ck, hs.precomputed_static_static, s.ck, s.k);
  // Payload: the timestamp that makes a replayed initiation stale.
  Timestamp ts = Tai64n(wall);  // the one wall-clock reading: the peer compares it with the last
  Seal(out.encrypted_timestamp, s.k, 0, ts, s.hash);
  MixHash(s.hash, out.encrypted_timestamp);

  hs.chaining_key = s.ck;
  hs.hash = s.hash;
  hs.local_ephemeral = s.eph;
  hs.local_index = local_index;
  hs.state = HandshakeState::kInitiationCreated;
  return true;
}

Handshake* ConsumeInitiation(const StaticIdentity& id, const MessageInitiation& msg,
                             base::MonoTime now,
                             const std::function<Handshake*(const Key& remote_static)>& lookup) {
  if (!id.present) return nullptr;
  Scratch s;
  s.ck = InitialState().chaining_key;
  s.hash = InitialState().hash;
  // Pre-message <- s: our own static key.
  MixHash(s.hash, id.public_key);

  // -> e
  const Key remote_ephemeral = ReceiveEphemeral(s, msg.ephemeral);
  // -> es
  if (!MixDhIntoKey(s, id.private_key, remote_ephemeral)) return nullptr;
  // -> s: the initiator's static key, which names the peer.
  Key remote_static;
  if (!Open(remote_static.data(), s.k, 0, Bytes(msg.encrypted_static, sizeof msg.encrypted_static),
            s.hash)) {
    return nullptr;
  }
  MixHash(s.hash, msg.encrypted_static);

  Handshake* hs = lookup(remote_static);
  if (hs == nullptr) return nullptr;
  std::lock_guard lock(hs->mu);
  if (IsZero(StaticStatic(id, *hs))) return nullptr;
  // -> ss
  Kdf2(s.ck, hs->precomputed_static_static, s.ck, s.k);
  // Payload: the timestamp.
  Timestamp ts;
  if (!Open(ts.data(), s.k, 0, Bytes(msg.encrypted_timestamp, sizeof msg.encrypted_timestamp),
            s.hash)) {
    return nullptr;
  }
  MixHash(s.hash, msg.encrypted_timestamp);

  if (!After(ts, hs->latest_timestamp)) return nullptr;  // a replayed or older initiation
  if (now - hs->last_initiation_consumed < kHandshakeInitiationRate) return nullptr;

  hs->latest_timestamp = ts;
  hs->last_initiation_consumed = now;
  hs->chaining_key = s.ck;
  hs->hash = s.hash;
  hs->remote_ephemeral = remote_ephemeral;
  hs->remote_index = msg.sender;
  hs->state = HandshakeState::kInitiationConsumed;
  return hs;
}

bool CreateResponse(Handshake& hs, uint32_t local_index, MessageResponse& out) {
  if (hs.state != HandshakeState::kInitiationConsumed) return false;
  Scratch s;
  s.ck = hs.chaining_key;
  s.hash = hs.hash;
  std::memset(&out, 0, sizeof out);
  out.type = kMessageResponse;
  out.sender = local_index;
  out.receiver = hs.remote_index;

  // <- e
  SendEphemeral(s, out.ephemeral);
  // <- ee
  if (!MixDh(s, s.eph, hs.remote_ephemeral)) return false;
  // <- se
  if (!MixDh(s, s.eph, hs.remote_static)) return false;
  // <- psk
  MixPresharedKey(s, hs.preshared_key);
  // Payload: empty, its tag proves the keys.
  Seal(out.encrypted_nothing, s.k, 0, Bytes(), s.hash);
  MixHash(s.hash, out.encrypted_nothing);

  hs.chaining_key = s.ck;
  hs.hash = s.hash;
  hs.local_index = local_index;
  hs.state = HandshakeState::kResponseCreated;
  return true;
}

bool ConsumeResponse(const StaticIdentity& id, Handshake& hs, const MessageResponse& msg) {
  if (!id.present) return false;
  std::lock_guard lock(hs.mu);
  if (hs.state != HandshakeState::kInitiationCreated || hs.local_index != msg.receiver) {
    return false;
  }
  Scratch s;
  s.ck = hs.chaining_key;
  s.hash = hs.hash;

  // <- e
  const Key remote_ephemeral = ReceiveEphemeral(s, msg.ephemeral);
  // <- ee
  if (!MixDh(s, hs.local_ephemeral, remote_ephemeral)) return false;
  // <- se
  if (!MixDh(s, id.private_key, remote_ephemeral)) return false;
  // <- psk
  MixPresharedKey(s, hs.preshared_key);
  // Payload: empty.
  uint8_t nothing[1];
  if (!Open(nothing, s.k, 0, Bytes(msg.encrypted_nothing, sizeof msg.encrypted_nothing),
            s.hash)) {
    return false;
  }
  MixHash(s.hash, msg.encrypted_nothing);

  hs.chaining_key = s.ck;
  hs.hash = s.hash;
  hs.remote_ephemeral = remote_ephemeral;
  hs.remote_index = msg.sender;
  hs.state = HandshakeState::kResponseConsumed;
  return true;
}

bool BeginSession(Handshake& hs, base::MonoTime now, Keypair& out) {
  if (hs.state == HandshakeState::kResponseConsumed) {
    Kdf2(hs.chaining_key, Bytes(), out.send_key, out.receive_key);
    out.initiator = true;
  } else if (hs.state == HandshakeState::kResponseCreated) {
    Kdf2(hs.chaining_key, Bytes(), out.receive_key, out.send_key);
    out.initiator = false;
  } else {
    return false;
  }
  out.created = now;
  out.local_index = hs.local_index;
  out.remote_index = hs.remote_index;
  out.send_counter.store(0);
  out.replay.Reset();
  hs.Clear();
  return true;
}

}  // namespace tarn::wireguard
