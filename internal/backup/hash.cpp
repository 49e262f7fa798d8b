#include "internal/backup/hash.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace tarn::backup {
namespace {

// Fetched once: an implicit fetch on every call costs a provider lookup under a lock.
const EVP_MD* sha256MD() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

}  // namespace

Digest sha256(base::ByteView data) {
  Digest out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, sha256MD(), nullptr);
  return out;
}

Digest hmacSha256(base::ByteView key, base::ByteView data) {
  Digest out{};
  unsigned int len = 0;
  HMAC(sha256MD(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
       &len);
  return out;
}

}  // namespace tarn::backup
