// Account passwords, kept only as salted Argon2id hashes in the self-describing text form, so
// that a hash made at one cost still verifies after the cost changes. Hashing is slow by
// design (about a tenth of a second at the default cost); call it outside any lock.
// Safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarn::controlserver {

struct PasswordCost {
  unsigned long long ops = 0;
  size_t mem = 0;
};

// The cost for a server people log in to: Argon2id with 19 MiB and two passes, the common
// recommendation for logins.
PasswordCost DefaultCost();
// The lowest cost the hash allows, for tests that start many servers.
PasswordCost TestCost();

base::Result<std::string> HashPassword(std::string_view password, PasswordCost cost);
// Whether the password matches the hash; a malformed hash matches nothing.
bool VerifyPassword(std::string_view hash, std::string_view password);
}  // namespace tarn::controlserver
