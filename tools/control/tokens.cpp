/*
 * Draws tokens as random bytes in hexadecimal and reduces them to the hashes that are stored. A
 * token is checked by passing it through TokenHash and comparing the result with the stored hash
 * in SameHash.
 */
#include "tools/control/tokens.h"

#include <sodium.h>

#include <array>

#include "internal/base/encoding.h"
#include "internal/base/random.h"

namespace tarn::controlserver {
namespace {

template <size_t N>
base::Result<std::string> RandomHex() {
  std::array<uint8_t, N> b{};
  // A failed draw returns the error, never a token of zero bytes.
  if (auto r = base::RandomBytes(b); !r) return base::Fail(r.error());
  return base::HexEncode(b);
}

}  // namespace

base::Result<std::string> NewNodeToken() { return RandomHex<32>(); }

base::Result<std::string> NewRelayToken() { return RandomHex<16>(); }

// Hashes the token's text, not the bytes its digits stand for, so upper and lower case give
// different hashes.
std::string TokenHash(std::string_view token) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(token.data()), token.size());
  return base::HexEncode(digest);
}

bool SameHash(std::string_view a, std::string_view b) {
  // Two empty hashes do not match, so an entry without a hash accepts no token. sodium_memcmp
  // needs equal lengths.
  if (a.size() != b.size() || a.empty()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tarn::controlserver
