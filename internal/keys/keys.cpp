/*
 * Converts Curve25519 keys to and from text and derives public keys through libsodium. Both
 * parsers share one template that checks the decoded length but not the bits, so a parsed private
 * key stays as written; only generation clamps.
 */
#include "internal/keys/keys.h"

#include <algorithm>

#include <sodium.h>

#include "internal/base/encoding.h"
#include "internal/base/random.h"

namespace tarn::keys {
namespace {

bool AllZero(const KeyBytes& b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

template <class Key>
base::Result<Key> Parse32(std::string_view text) {
  auto raw = base::Base64Decode(text);
  // The size check must come before the copy, which would overrun b on longer input.
  if (!raw || raw->size() != kKeySize) return base::Fail(base::Error(ErrInvalidKey));
  KeyBytes b;
  std::copy(raw->begin(), raw->end(), b.begin());
  return Key(b);
}

}  // namespace

std::string PublicKey::String() const { return base::Base64Encode(bytes_); }
std::string PublicKey::Hex() const { return base::HexEncode(bytes_); }
bool PublicKey::IsZero() const { return AllZero(bytes_); }

std::string PrivateKey::String() const { return base::Base64Encode(bytes_); }
std::string PrivateKey::Hex() const { return base::HexEncode(bytes_); }
bool PrivateKey::IsZero() const { return AllZero(bytes_); }

PublicKey PrivateKey::Public() const {
  KeyBytes pub{};
  if (crypto_scalarmult_curve25519_base(pub.data(), bytes_.data()) != 0) return PublicKey();
  return PublicKey(pub);
}

base::Result<PrivateKey> NewPrivateKey() {
  KeyBytes b;
  if (auto r = base::RandomBytes(b); !r) return base::Fail(r.error());
  // Clamping makes the scalar a multiple of 8, clears bit 255 and sets bit 254: a last byte of
  // 0xFF becomes 0x7F, and 0x00 becomes 0x40.
  b[0] &= 248;
  b[31] &= 127;
  b[31] |= 64;
  return PrivateKey(b);
}

base::Result<PrivateKey> ParsePrivateKey(std::string_view text) {
  return Parse32<PrivateKey>(text);
}

base::Result<PublicKey> ParsePublicKey(std::string_view text) { return Parse32<PublicKey>(text); }

}  // namespace tarn::keys
