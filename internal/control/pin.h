// The PIN proof of remote desktop: a PC shows the control server which PIN it displays
// without sending the PIN, so that the server can check the PIN a helper types. The node and
// the control server compute the same hash. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/json.h"

namespace tarn::control {

// The fixed 11-byte label that every PINHash starts from; the control server uses the same.
inline constexpr std::string_view kPINProofPrefix = "tarn-pin-v1";
static_assert(kPINProofPrefix.size() == 11);

struct PINProof {
  std::string salt;
  std::string hash;  // PINHash(salt, PIN)

  bool operator==(const PINProof&) const = default;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("salt", self.salt);
    v("hash", self.hash);
  }
};

// SHA-256 over the prefix, the salt, ":" and the PIN, as 64 lower-case hexadecimal digits.
std::string PINHash(std::string_view salt, std::string_view pin);

}  // namespace tarn::control
