// The protocol's primitives: BLAKE2s hashing, keyed MACs and HMAC, the HKDF-style KDF of the
// handshake, X25519, ChaCha20-Poly1305 with the protocol's nonce layout and
// XChaCha20-Poly1305 for cookies. Stateless functions; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace tarn::wireguard {

inline constexpr size_t kKeyLen = 32;
inline constexpr size_t kHashLen = 32;
inline constexpr size_t kMacLen = 16;
inline constexpr size_t kTagLen = 16;
inline constexpr size_t kXNonceLen = 24;

using Key = std::array<uint8_t, kKeyLen>;
using Hash = std::array<uint8_t, kHashLen>;
using Mac = std::array<uint8_t, kMacLen>;
using Bytes = std::span<const uint8_t>;

// Makes libsodium pick its fastest code paths; idempotent.
void InitCrypto();

// BLAKE2s-256 of the concatenated parts.
Hash Blake2s(std::initializer_list<Bytes> parts);
// BLAKE2s-128 keyed with `key` (the protocol's MAC).
Mac KeyedMac(Bytes key, Bytes data);
// HMAC over BLAKE2s-256 (block size 64).
Hash HmacBlake2s(Bytes key, std::initializer_list<Bytes> parts);

// The KDF: n output keys derived from the chaining key and input.
void Kdf1(const Key& ck, Bytes input, Key& t0);
void Kdf2(const Key& ck, Bytes input, Key& t0, Key& t1);
void Kdf3(const Key& ck, Bytes input, Key& t0, Key& t1, Key& t2);

// X25519 of a private key and a public point; false when the result is all zeros (a
// low-order point), which the protocol refuses.
bool X25519(Key& out, const Key& private_key, const Key& public_key);
void X25519Base(Key& out, const Key& private_key);
// A fresh clamped private key.
Key NewEphemeralKey();

// ChaCha20-Poly1305 (IETF) with the nonce 32 zero bits then the counter, little-endian.
// Seal writes plaintext.size() + kTagLen bytes to out (which may equal plaintext's start).
void Seal(uint8_t* out, const Key& key, uint64_t counter, Bytes plaintext, Bytes ad);
// Writes ciphertext.size() - kTagLen bytes; false when authentication fails.
bool Open(uint8_t* out, const Key& key, uint64_t counter, Bytes ciphertext, Bytes ad);

void XSeal(uint8_t* out, const Key& key, const uint8_t* nonce, Bytes plaintext, Bytes ad);
bool XOpen(uint8_t* out, const Key& key, const uint8_t* nonce, Bytes ciphertext, Bytes ad);

// Compares in constant time.
bool ConstantTimeEqual(Bytes a, Bytes b);
// Overwrites secrets so they do not linger in memory.
void Wipe(void* p, size_t n);
template <class T>
void Wipe(T& v) {
  Wipe(&v, sizeof v);
}

bool IsZero(Bytes b);

}  // namespace tarn::wireguard
