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

void PrecomputeStaticStatic(const StaticIdentity& id, Handshake& hs) {
  if (!id.present || !X25519(hs.precomputed_static_static, id.private_key, hs.remote_static)) {
    Wipe(hs.precomputed_static_static);
  }
}

bool CreateInitiation(const StaticIdentity& id, Handshake& hs, base::Time now,
                      uint32_t local_index, MessageInitiation& out) {
  if (!id.present || IsZero(hs.precomputed_static_static)) return false;
  Scratch s;
  s.ck = InitialState().chaining_key;
  s.hash = InitialState().hash;
  MixHash(s.hash, hs.remote_static);

  s.eph = NewEphemeralKey();
  std::memset(&out, 0, sizeof out);
  out.type = kMessageInitiation;
  out.sender = local_index;
  Key eph_pub;
  X25519Base(eph_pub, s.eph);
  std::memcpy(out.ephemeral, eph_pub.data(), kKeyLen);
  MixKey(s.ck, eph_pub);
  MixHash(s.hash, eph_pub);

  if (!X25519(s.dh, s.eph, hs.remote_static)) return false;
  Kdf2(s.ck, s.dh, s.ck, s.k);
  Seal(out.encrypted_static, s.k, 0, id.public_key, s.hash);
  MixHash(s.hash, out.encrypted_static);

  Kdf2(s.ck, hs.precomputed_static_static, s.ck, s.k);
  Timestamp ts = Tai64n(now);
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
                             base::Time now,
                             const std::function<Handshake*(const Key& remote_static)>& lookup) {
  if (!id.present) return nullptr;
  Scratch s;
  s.ck = InitialState().chaining_key;
  s.hash = InitialState().hash;
  MixHash(s.hash, id.public_key);
  Bytes eph(msg.ephemeral, kKeyLen);
  MixKey(s.ck, eph);
  MixHash(s.hash, eph);

  Key remote_ephemeral;
  std::memcpy(remote_ephemeral.data(), msg.ephemeral, kKeyLen);
  if (!X25519(s.dh, id.private_key, remote_ephemeral)) return nullptr;
  Kdf2(s.ck, s.dh, s.ck, s.k);
  Key remote_static;
  if (!Open(remote_static.data(), s.k, 0, Bytes(msg.encrypted_static, sizeof msg.encrypted_static),
            s.hash)) {
    return nullptr;
  }
  MixHash(s.hash, msg.encrypted_static);

  Handshake* hs = lookup(remote_static);
  if (hs == nullptr) return nullptr;
  std::lock_guard lock(hs->mu);
  if (IsZero(hs->precomputed_static_static)) return nullptr;
  Kdf2(s.ck, hs->precomputed_static_static, s.ck, s.k);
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

  s.eph = NewEphemeralKey();
  Key eph_pub;
  X25519Base(eph_pub, s.eph);
  std::memcpy(out.ephemeral, eph_pub.data(), kKeyLen);
  MixHash(s.hash, eph_pub);
  MixKey(s.ck, eph_pub);
  if (!X25519(s.dh, s.eph, hs.remote_ephemeral)) return false;
  MixKey(s.ck, s.dh);
  if (!X25519(s.dh, s.eph, hs.remote_static)) return false;
  MixKey(s.ck, s.dh);

  Key tau;
  Kdf3(s.ck, hs.preshared_key, s.ck, tau, s.k);
  MixHash(s.hash, tau);
  Wipe(tau);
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
  Key remote_ephemeral;
  std::memcpy(remote_ephemeral.data(), msg.ephemeral, kKeyLen);
  MixHash(s.hash, remote_ephemeral);
  MixKey(s.ck, remote_ephemeral);
  if (!X25519(s.dh, hs.local_ephemeral, remote_ephemeral)) return false;
  MixKey(s.ck, s.dh);
  if (!X25519(s.dh, id.private_key, remote_ephemeral)) return false;
  MixKey(s.ck, s.dh);

  Key tau;
  Kdf3(s.ck, hs.preshared_key, s.ck, tau, s.k);
  MixHash(s.hash, tau);
  Wipe(tau);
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

bool BeginSession(Handshake& hs, base::Time now, Keypair& out) {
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
