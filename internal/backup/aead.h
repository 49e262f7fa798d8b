// XChaCha20-Poly1305, the AEAD of every sealed blob: the IETF construction, in which
// HChaCha20 of the key and the nonce's first 16 bytes gives a subkey for ChaCha20-Poly1305
// with the nonce's last 8 bytes. The ChaCha20-Poly1305 part is OpenSSL's, which uses the
// CPU's vector units to full width (about four times libsodium's speed here; bench/backup
// measures both); HChaCha20 is libsodium's. Where OpenSSL does not offer the algorithm (a
// restricted configuration), libsodium's XChaCha20-Poly1305 does the whole work: the bytes
// are the same. Every library call is checked; a failure is an error, never a blob.
// Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "internal/base/encoding.h"
#include "internal/base/error.h"

namespace tarn::backup {

using AeadKey = std::array<uint8_t, 32>;
using AeadNonce = std::array<uint8_t, 24>;

// Encrypts data[0, n) in place and writes the 16-byte tag at data + n. On failure data holds
// nothing of use and must be dropped.
base::Result<void> AeadSeal(const AeadKey& key, const AeadNonce& nonce, base::ByteView additional,
                            uint8_t* data, size_t n);

// Verifies the tag at sealed + n and decrypts sealed[0, n) into out (n bytes): true when the
// tag verifies, false when it does not (out then holds nothing of use), an error when the
// library failed and nothing could be judged.
base::Result<bool> AeadOpen(const AeadKey& key, const AeadNonce& nonce, base::ByteView additional,
                            const uint8_t* sealed, size_t n, uint8_t* out);

}  // namespace tarn::backup
