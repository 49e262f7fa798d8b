/*
 * Hashes a fixed prefix, the salt and the PIN with SHA-256, piece by piece without joining them in
 * a temporary string.
 */
#include "internal/control/pin.h"

#include <sodium.h>

#include "internal/base/encoding.h"

namespace tarn::control {

std::string PINHash(std::string_view salt, std::string_view pin) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  const auto feed = [&st](std::string_view part) {
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(part.data()),
                              part.size());
  };
  feed(kPINProofPrefix);
  feed(salt);
  // Without this separator, salt "a1" with PIN "23" and salt "a" with PIN "123" would hash alike.
  feed(":");
  feed(pin);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, digest);
  return base::HexEncode(digest);
}

}  // namespace tarn::control
