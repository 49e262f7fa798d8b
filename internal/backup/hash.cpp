#include "internal/backup/hash.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace tarn::backup {
namespace {

// Fetched once: an implicit fetch on every call costs a provider lookup under a lock. Null
// when OpenSSL does not offer it here.
const EVP_MD* Sha256MD() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// libsodium must have started before its hashes run; without it nothing can be named.
void RequireSodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) {
    std::fputs("backup: neither OpenSSL nor libsodium can compute SHA-256\n", stderr);
    std::abort();
  }
}

}  // namespace

Digest Sha256(base::ByteView data) {
  Digest out{};
  unsigned int len = 0;
  if (const EVP_MD* md = Sha256MD();
      md != nullptr && EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) == 1 &&
      len == out.size()) {
    return out;
  }
  ERR_clear_error();
  RequireSodium();
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

Digest HmacSha256(base::ByteView key, base::ByteView data) {
  Digest out{};
  unsigned int len = 0;
  if (const EVP_MD* md = Sha256MD(); md != nullptr &&
                                     HMAC(md, key.data(), static_cast<int>(key.size()), data.data(),
                                          data.size(), out.data(), &len) != nullptr &&
                                     len == out.size()) {
    return out;
  }
  ERR_clear_error();
  RequireSodium();
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  crypto_auth_hmacsha256_update(&state, data.data(), data.size());
  crypto_auth_hmacsha256_final(&state, out.data());
  return out;
}

}  // namespace tarn::backup
