#include "internal/backup/aead.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <openssl/evp.h>
#include <sodium.h>

namespace tarn::backup {
namespace {

constexpr size_t kTag = 16;
// EVP takes int lengths; larger inputs (big manifests) go in pieces.
constexpr size_t kPiece = size_t{1} << 30;

const EVP_CIPHER* chachaPoly() {
  static const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// A context keyed with the subkey of (key, nonce), with the additional data absorbed.
Ctx start(const AeadKey& key, const AeadNonce& nonce, base::ByteView additional, bool encrypt) {
  uint8_t subkey[32];
  crypto_core_hchacha20(subkey, nonce.data(), key.data(), nullptr);
  uint8_t iv[12] = {};
  std::memcpy(iv + 4, nonce.data() + 16, 8);
  Ctx ctx(EVP_CIPHER_CTX_new());
  EVP_CipherInit_ex(ctx.get(), chachaPoly(), nullptr, subkey, iv, encrypt ? 1 : 0);
  sodium_memzero(subkey, sizeof subkey);
  int len = 0;
  EVP_CipherUpdate(ctx.get(), nullptr, &len, additional.data(),
                   static_cast<int>(additional.size()));
  return ctx;
}

void update(EVP_CIPHER_CTX* ctx, const uint8_t* in, size_t n, uint8_t* out) {
  for (size_t done = 0; done < n;) {
    const size_t piece = std::min(kPiece, n - done);
    int len = 0;
    EVP_CipherUpdate(ctx, out + done, &len, in + done, static_cast<int>(piece));
    done += piece;
  }
}

}  // namespace

void aeadSeal(const AeadKey& key, const AeadNonce& nonce, base::ByteView additional, uint8_t* data,
              size_t n) {
  Ctx ctx = start(key, nonce, additional, true);
  update(ctx.get(), data, n, data);
  int len = 0;
  EVP_CipherFinal_ex(ctx.get(), data + n, &len);
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTag, data + n);
}

bool aeadOpen(const AeadKey& key, const AeadNonce& nonce, base::ByteView additional,
              const uint8_t* sealed, size_t n, uint8_t* out) {
  Ctx ctx = start(key, nonce, additional, false);
  update(ctx.get(), sealed, n, out);
  uint8_t tag[kTag];
  std::memcpy(tag, sealed + n, kTag);
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTag, tag);
  int len = 0;
  return EVP_CipherFinal_ex(ctx.get(), out + n, &len) == 1;
}

}  // namespace tarn::backup
