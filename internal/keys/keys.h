// The node's WireGuard key pair: Curve25519 keys with their two text forms, standard base64
// (state file and control protocol) and lower-case hex (WireGuard configuration text).
// The all-zero key means "no key". Plain values; safe to copy between threads.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarn::keys {

inline constexpr size_t kKeySize = 32;
using KeyBytes = std::array<uint8_t, kKeySize>;

class PublicKey {
 public:
  PublicKey() = default;
  explicit PublicKey(const KeyBytes& b) : bytes_(b) {}
  // The base64 form.
  std::string String() const;
  std::string Hex() const;
  bool IsZero() const;
  const KeyBytes& Bytes() const { return bytes_; }
  bool operator==(const PublicKey&) const = default;
  auto operator<=>(const PublicKey&) const = default;

 private:
  KeyBytes bytes_{};
};

class PrivateKey {
 public:
  PrivateKey() = default;
  // Keeps the bytes as given; NewPrivateKey clamps.
  explicit PrivateKey(const KeyBytes& b) : bytes_(b) {}
  // X25519 of the key with the base point; the zero key if that fails.
  PublicKey Public() const;
  std::string String() const;
  std::string Hex() const;
  bool IsZero() const;
  const KeyBytes& Bytes() const { return bytes_; }
  bool operator==(const PrivateKey&) const = default;

 private:
  KeyBytes bytes_{};
};

// A fresh clamped key from the system's random source, or that source's error unchanged.
base::Result<PrivateKey> NewPrivateKey();

// Base64 texts of exactly 32 bytes; otherwise "keys: invalid base64 key".
base::Result<PrivateKey> ParsePrivateKey(std::string_view text);
base::Result<PublicKey> ParsePublicKey(std::string_view text);

inline constexpr base::ErrorKind ErrInvalidKey{"keys: invalid base64 key"};

}  // namespace tarn::keys
