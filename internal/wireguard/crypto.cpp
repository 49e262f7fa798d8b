/*
 * Wraps BLAKE2, libsodium and libcrypto into the hashing, key derivation, key agreement and
 * encryption of the protocol. The KDFs build on the HMAC, which builds on plain hashing. Packets
 * go through per-thread libcrypto contexts that keep their cipher and take a key for each message,
 * while cookies go through libsodium.
 */
#include "internal/wireguard/crypto.h"

#include <blake2.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tarn::wireguard {
namespace {

constexpr size_t kBlockLen = 64;

// The counter fills bytes 4 to 11, lowest byte first: 0x0102 puts 02 in byte 4, 01 in byte 5 and
// zeros elsewhere. A counter must not repeat under one key, since equal nonces reuse the
// keystream.
void NonceOf(uint64_t counter, uint8_t nonce[12]) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = uint8_t(counter >> (8 * i));
}

}  // namespace

void InitCrypto() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();  // no usable random source: nothing is safe
  });
}

Hash Blake2s(std::initializer_list<Bytes> parts) {
  blake2s_state s;
  blake2s_init(&s, kHashLen);
  for (Bytes p : parts) blake2s_update(&s, p.data(), p.size());
  Hash out;
  blake2s_final(&s, out.data(), out.size());
  return out;
}

// The output length is one of BLAKE2's parameters, so this is not the first half of a 32-byte
// hash. A key may have at most 32 bytes.
Mac KeyedMac(Bytes key, Bytes data) {
  blake2s_state s;
  blake2s_init_key(&s, kMacLen, key.data(), key.size());
  blake2s_update(&s, data.data(), data.size());
  Mac out;
  blake2s_final(&s, out.data(), out.size());
  return out;
}

// A key longer than a block is replaced by its hash; a shorter one is padded with zeros to 64
// bytes.
Hash HmacBlake2s(Bytes key, std::initializer_list<Bytes> parts) {
  uint8_t k[kBlockLen] = {};
  if (key.size() > kBlockLen) {
    Hash hk = Blake2s({key});
    std::memcpy(k, hk.data(), hk.size());
  } else {
    std::memcpy(k, key.data(), key.size());
  }
  uint8_t pad[kBlockLen];
  for (size_t i = 0; i < kBlockLen; ++i) pad[i] = k[i] ^ 0x36;
  blake2s_state s;
  blake2s_init(&s, kHashLen);
  blake2s_update(&s, pad, kBlockLen);
  for (Bytes p : parts) blake2s_update(&s, p.data(), p.size());
  Hash inner;
  blake2s_final(&s, inner.data(), inner.size());
  for (size_t i = 0; i < kBlockLen; ++i) pad[i] = k[i] ^ 0x5c;
  blake2s_init(&s, kHashLen);
  blake2s_update(&s, pad, kBlockLen);
  blake2s_update(&s, inner.data(), inner.size());
  Hash out;
  blake2s_final(&s, out.data(), out.size());
  Wipe(k);
  Wipe(pad);
  Wipe(inner);
  return out;
}

// Each output after the first is the HMAC of the one before it plus a counter byte. ck is not read
// once prk is made, so a caller may pass one variable as both ck and t0, but the outputs must be
// distinct variables.
void Kdf3(const Key& ck, Bytes input, Key& t0, Key& t1, Key& t2) {
  Hash prk = HmacBlake2s(ck, {input});
  static constexpr uint8_t one = 1, two = 2, three = 3;
  t0 = HmacBlake2s(prk, {Bytes(&one, 1)});
  t1 = HmacBlake2s(prk, {t0, Bytes(&two, 1)});
  t2 = HmacBlake2s(prk, {t1, Bytes(&three, 1)});
  Wipe(prk);
}

void Kdf2(const Key& ck, Bytes input, Key& t0, Key& t1) {
  Hash prk = HmacBlake2s(ck, {input});
  static constexpr uint8_t one = 1, two = 2;
  t0 = HmacBlake2s(prk, {Bytes(&one, 1)});
  t1 = HmacBlake2s(prk, {t0, Bytes(&two, 1)});
  Wipe(prk);
}

void Kdf1(const Key& ck, Bytes input, Key& t0) {
  Hash prk = HmacBlake2s(ck, {input});
  static constexpr uint8_t one = 1;
  t0 = HmacBlake2s(prk, {Bytes(&one, 1)});
  Wipe(prk);
}

bool X25519(Key& out, const Key& private_key, const Key& public_key) {
  return crypto_scalarmult_curve25519(out.data(), private_key.data(), public_key.data()) == 0;
}

void X25519Base(Key& out, const Key& private_key) {
  crypto_scalarmult_curve25519_base(out.data(), private_key.data());
}

Key NewEphemeralKey() {
  Key k;
  randombytes_buf(k.data(), k.size());
  // Clamping: clearing the low three bits makes the scalar a multiple of 8, and clearing the top
  // bit and setting the next fixes where its highest bit stands.
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
  return k;
}

namespace {

// ChaCha20-Poly1305 through libcrypto, whose vector code is about twice as fast as
// libsodium's on machines with wide vector units: one context per thread and direction,
// keyed anew for every packet, freed (and cleansed) when the thread ends.
class AeadContext {
 public:
  // Cipher and direction are fixed here once; Begin passes a null cipher to keep them and changes
  // just the key and nonce.
  explicit AeadContext(bool encrypt) : ctx_(EVP_CIPHER_CTX_new()), encrypt_(encrypt) {
    if (ctx_ == nullptr ||
        EVP_CipherInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr,
                          encrypt ? 1 : 0) != 1) {
      std::abort();  // out of memory, or a libcrypto without the cipher
    }
  }
  ~AeadContext() { EVP_CIPHER_CTX_free(ctx_); }
  AeadContext(const AeadContext&) = delete;
  AeadContext& operator=(const AeadContext&) = delete;

  // Keys the context for one message; true when libcrypto took the key and nonce.
  bool Begin(const Key& key, const uint8_t nonce[12], Bytes ad) {
    int len = 0;
    // A null output marks the bytes as associated data, which must go in before the message bytes.
    return EVP_CipherInit_ex(ctx_, nullptr, nullptr, key.data(), nonce, encrypt_ ? 1 : 0) == 1 &&
           (ad.empty() || EVP_CipherUpdate(ctx_, nullptr, &len, ad.data(), int(ad.size())) == 1);
  }
  bool Update(uint8_t* out, const uint8_t* in, size_t n) {
    int len = 0;
    return n == 0 || EVP_CipherUpdate(ctx_, out, &len, in, int(n)) == 1;
  }
  bool Finish() {
    int len = 0;
    uint8_t none[1];
    return EVP_CipherFinal_ex(ctx_, none, &len) == 1;
  }
  // When sealing, the tag can be read only after Finish; when opening, it must be set before
  // Finish, which does the comparison.
  bool Tag(uint8_t* tag, bool set) {
    return EVP_CIPHER_CTX_ctrl(ctx_, set ? EVP_CTRL_AEAD_SET_TAG : EVP_CTRL_AEAD_GET_TAG,
                               int(kTagLen), tag) == 1;
  }

 private:
  EVP_CIPHER_CTX* ctx_;
  const bool encrypt_;
};

AeadContext& SealContext() {
  thread_local AeadContext ctx(true);
  return ctx;
}

AeadContext& OpenContext() {
  thread_local AeadContext ctx(false);
  return ctx;
}

}  // namespace

void Seal(uint8_t* out, const Key& key, uint64_t counter, Bytes plaintext, Bytes ad) {
  uint8_t nonce[12];
  NonceOf(counter, nonce);
  AeadContext& c = SealContext();
  if (!c.Begin(key, nonce, ad) || !c.Update(out, plaintext.data(), plaintext.size()) ||
      !c.Finish() || !c.Tag(out + plaintext.size(), false)) {
    std::abort();  // cannot happen with a keyed context; sending unsealed bytes is worse
  }
}

bool Open(uint8_t* out, const Key& key, uint64_t counter, Bytes ciphertext, Bytes ad) {
  // A shorter input would make len wrap around. Exactly 16 bytes is a valid message with empty
  // plaintext: len is 0 and the tag is still checked.
  if (ciphertext.size() < kTagLen) return false;
  uint8_t nonce[12];
  NonceOf(counter, nonce);
  const size_t len = ciphertext.size() - kTagLen;
  uint8_t tag[kTagLen];
  std::memcpy(tag, ciphertext.data() + len, kTagLen);
  AeadContext& c = OpenContext();
  // Plaintext reaches out before the tag is checked, so out must not be used until this returns
  // true. Opening in place destroys the ciphertext even on failure.
  if (c.Begin(key, nonce, ad) && c.Update(out, ciphertext.data(), len) && c.Tag(tag, true) &&
      c.Finish()) {
    return true;
  }
  Wipe(out, len);  // nothing unauthenticated is left for the caller to use
  return false;
}

// The tag goes right behind the ciphertext, so out needs 16 bytes more than the plaintext: 32 for
// a 16-byte cookie.
void XSeal(uint8_t* out, const Key& key, const uint8_t* nonce, Bytes plaintext, Bytes ad) {
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
      out, out + plaintext.size(), nullptr, plaintext.data(), plaintext.size(), ad.data(),
      ad.size(), nullptr, nonce, key.data());
}

bool XOpen(uint8_t* out, const Key& key, const uint8_t* nonce, Bytes ciphertext, Bytes ad) {
  if (ciphertext.size() < kTagLen) return false;
  size_t len = ciphertext.size() - kTagLen;
  return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
             out, nullptr, ciphertext.data(), len, ciphertext.data() + len, ad.data(),
             ad.size(), nonce, key.data()) == 0;
}

bool ConstantTimeEqual(Bytes a, Bytes b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A compiler may drop a plain memset of memory that is not read again; sodium_memzero is made to
// survive that.
void Wipe(void* p, size_t n) { sodium_memzero(p, n); }

bool IsZero(Bytes b) { return sodium_is_zero(b.data(), b.size()) == 1; }

}  // namespace tarn::wireguard
