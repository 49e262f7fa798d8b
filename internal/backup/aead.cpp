/*
 * Seals and opens data with XChaCha20-Poly1305, by way of OpenSSL or, where that lacks the cipher,
 * libsodium. On the OpenSSL path Start derives the subkey and absorbs the additional data, Update
 * runs the text through in pieces, and the final step makes or checks the tag. That order is
 * fixed, because the tag covers the additional data before the text. Both paths keep the tag
 * directly behind the n bytes of ciphertext.
 */
#include "internal/backup/aead.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace tarn::backup {
namespace {

constexpr size_t kTag = 16;
// EVP takes int lengths; larger inputs (big manifests) go in pieces.
constexpr size_t kPiece = size_t{1} << 30;

// Null when OpenSSL does not offer it here.
const EVP_CIPHER* ChachaPoly() {
  // Fetched once per process and kept; a null result is remembered too, so the choice of library
  // does not change between calls.
  static const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

bool SodiumReady() {
  // sodium_init returns 1 when the library was already started, so just a negative result is a
  // failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The error of a failed OpenSSL call, with OpenSSL's own reason when it left one.
base::Error OpenSSLError(std::string_view step) {
  const unsigned long code = ERR_get_error();
  // Drops whatever else is queued on this thread, so that a later failure does not report an old
  // reason.
  ERR_clear_error();
  if (code == 0) return base::Errorf("backup: cipher: {} failed", step);
  char reason[256] = {};
  ERR_error_string_n(code, reason, sizeof reason);
  return base::Errorf("backup: cipher: {} failed: {}", step, reason);
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// A context keyed with the subkey of (key, nonce), with the additional data absorbed.
base::Result<Ctx> Start(const EVP_CIPHER* cipher, const AeadKey& key, const AeadNonce& nonce,
                        base::ByteView additional, bool encrypt) {
  uint8_t subkey[32];
  crypto_core_hchacha20(subkey, nonce.data(), key.data(), nullptr);
  // ChaCha20-Poly1305 takes a 12-byte nonce: four zero bytes, then bytes 16 to 23 of the long
  // nonce. The first 16 went into the subkey.
  uint8_t iv[12] = {};
  std::memcpy(iv + 4, nonce.data() + 16, 8);
  Ctx ctx(EVP_CIPHER_CTX_new());
  const bool keyed =
      ctx && EVP_CipherInit_ex(ctx.get(), cipher, nullptr, subkey, iv, encrypt ? 1 : 0) == 1;
  // Wiped before the result is looked at, so the subkey leaves the stack on failure as well.
  sodium_memzero(subkey, sizeof subkey);
  if (!keyed) return base::Fail(OpenSSLError("key setup"));
  int len = 0;
  // A null output tells EVP that this is additional data, not text. It has to come before the
  // first piece of text.
  if (EVP_CipherUpdate(ctx.get(), nullptr, &len, additional.data(),
                       static_cast<int>(additional.size())) != 1) {
    return base::Fail(OpenSSLError("additional data"));
  }
  return ctx;
}

base::Result<void> Update(EVP_CIPHER_CTX* ctx, const uint8_t* in, size_t n, uint8_t* out) {
  for (size_t done = 0; done < n;) {
    // An input of 2.5 GiB goes in as 1, 1 and 0.5 GiB; an empty one makes no call.
    const size_t piece = std::min(kPiece, n - done);
    int len = 0;
    // A stream cipher gives out as many bytes as it takes in, and the next offset depends on that.
    if (EVP_CipherUpdate(ctx, out + done, &len, in + done, static_cast<int>(piece)) != 1 ||
        static_cast<size_t>(len) != piece) {
      return base::Fail(OpenSSLError("update"));
    }
    done += piece;
  }
  return {};
}

base::Result<void> SodiumSeal(const AeadKey& key, const AeadNonce& nonce, base::ByteView additional,
                              uint8_t* data, size_t n) {
  if (!SodiumReady()) return base::Fail(base::Error("backup: cipher: libsodium did not start"));
  // Message and ciphertext are the same buffer, which libsodium allows; data needs 16 bytes of
  // room after n for the tag.
  if (crypto_aead_xchacha20poly1305_ietf_encrypt_detached(data, data + n, nullptr, data, n,
                                                          additional.data(), additional.size(),
                                                          nullptr, nonce.data(), key.data()) != 0) {
    return base::Fail(base::Error("backup: cipher: seal failed"));
  }
  return {};
}

bool SodiumOpen(const AeadKey& key, const AeadNonce& nonce, base::ByteView additional,
                const uint8_t* sealed, size_t n, uint8_t* out) {
  return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out, nullptr, sealed, n, sealed + n,
                                                             additional.data(), additional.size(),
                                                             nonce.data(), key.data()) == 0;
}

}  // namespace

base::Result<void> AeadSeal(const AeadKey& key, const AeadNonce& nonce, base::ByteView additional,
                            uint8_t* data, size_t n) {
  const EVP_CIPHER* cipher = ChachaPoly();
  if (cipher == nullptr) return SodiumSeal(key, nonce, additional, data, n);
  auto ctx = Start(cipher, key, nonce, additional, true);
  if (!ctx) return base::Fail(ctx.error());
  if (auto r = Update(ctx->get(), data, n, data); !r) return r;
  int len = 0;
  // Completes the tag, which can be fetched only afterwards. No bytes are written here, since no
  // partial block is held back.
  if (EVP_CipherFinal_ex(ctx->get(), data + n, &len) != 1) {
    return base::Fail(OpenSSLError("final"));
  }
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_AEAD_GET_TAG, kTag, data + n) != 1) {
    return base::Fail(OpenSSLError("tag"));
  }
  return {};
}

base::Result<bool> AeadOpen(const AeadKey& key, const AeadNonce& nonce, base::ByteView additional,
                            const uint8_t* sealed, size_t n, uint8_t* out) {
  const EVP_CIPHER* cipher = ChachaPoly();
  if (cipher == nullptr) {
    if (!SodiumReady()) return base::Fail(base::Error("backup: cipher: libsodium did not start"));
    return SodiumOpen(key, nonce, additional, sealed, n, out);
  }
  auto ctx = Start(cipher, key, nonce, additional, false);
  if (!ctx) return base::Fail(ctx.error());
  // Plaintext reaches out before the tag has been checked, so a caller must not use it until the
  // result is true.
  if (auto r = Update(ctx->get(), sealed, n, out); !r) return base::Fail(r.error());
  uint8_t tag[kTag];
  // The control call takes a pointer to non-const data, hence the copy.
  std::memcpy(tag, sealed + n, kTag);
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_AEAD_SET_TAG, kTag, tag) != 1) {
    return base::Fail(OpenSSLError("tag"));
  }
  int len = 0;
  // A tag that does not verify is the one failure of this call that is an answer.
  const bool verified = EVP_CipherFinal_ex(ctx->get(), out + n, &len) == 1;
  // A failed check may leave an entry in the error queue, which must not surface in a later call's
  // error.
  ERR_clear_error();
  return verified;
}

}  // namespace tarn::backup
