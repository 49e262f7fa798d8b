// XChaCha20-Poly1305, the AEAD of every sealed blob: the IETF construction, in which
// HChaCha20 of the key and the nonce's first 16 bytes gives a subkey for ChaCha20-Poly1305
// with the nonce's last 8 bytes. The ChaCha20-Poly1305 part is OpenSSL's, which uses the
// CPU's vector units to full width (about four times libsodium's speed here; bench/backup
// measures both); HChaCha20 is libsodium's. Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "internal/base/encoding.h"

namespace tarn::backup {

using AeadKey = std::array<uint8_t, 32>;
using AeadNonce = std::array<uint8_t, 24>;

// Encrypts data[0, n) in place and writes the 16-byte tag at data + n.
void aeadSeal(const AeadKey& key, const AeadNonce& nonce, base::ByteView additional, uint8_t* data,
              size_t n);

// Verifies the tag at sealed + n and decrypts sealed[0, n) into out (n bytes); false when the
// tag does not verify, and out then holds nothing of use.
bool aeadOpen(const AeadKey& key, const AeadNonce& nonce, base::ByteView additional,
              const uint8_t* sealed, size_t n, uint8_t* out);

}  // namespace tarn::backup
