/*
 * Hashes and checks passwords through libsodium, which must be started before use; both functions
 * do so themselves, and repeated starts are harmless. A failed start gives an error when hashing
 * and a plain mismatch when verifying.
 */
#include "tools/control/passwords.h"

#include <sodium.h>

namespace tarn::controlserver {

PasswordCost DefaultCost() { return {2, size_t{19} << 20}; }

PasswordCost TestCost() { return {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN}; }

base::Result<std::string> HashPassword(std::string_view password, PasswordCost cost) {
  if (sodium_init() < 0) return base::Fail(base::Error("password: libsodium failed to start"));
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), cost.ops, cost.mem,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return base::Fail(base::Error("password: out of memory while hashing"));
  }
  // libsodium ends the text with a NUL inside the buffer, so this copies just the hash.
  return std::string(out);
}

bool VerifyPassword(std::string_view hash, std::string_view password) {
  if (sodium_init() < 0) return false;
  const std::string h(hash);  // the hash text must end in a NUL
  return crypto_pwhash_str_verify(h.c_str(), password.data(), password.size()) == 0;
}

}  // namespace tarn::controlserver
