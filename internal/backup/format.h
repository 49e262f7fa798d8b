// The permanent constants of the backup format. Every stored backup depends on these values:
// sub-keys are derived with the labels, blobs are bound to names with them, chunk boundaries
// follow the gear seed and the cut rules. A device restores another device's backups with that
// device's escrowed key, so every build must use exactly these values. Never change them;
// a new format gets new constants beside these, with its own version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarn::backup::format {

// HKDF-Expand info of the key that names chunks (HMAC-SHA-256 under it).
inline constexpr std::string_view kChunkIDLabel = "NEXLOR Tarn chunk ids v1";
// HKDF-Expand info of the XChaCha20-Poly1305 key that seals every blob.
inline constexpr std::string_view kEncryptionLabel = "NEXLOR Tarn encryption v1";
// Additional data of a snapshot summary and of a manifest: the label, then the snapshot name.
// Both hold a colon, so neither can ever equal a chunk id (64 hexadecimal digits).
inline constexpr std::string_view kSummaryLabel = "meta:";
inline constexpr std::string_view kManifestLabel = "manifest:";

static_assert(kChunkIDLabel.size() == 24);
static_assert(kEncryptionLabel.size() == 25);
static_assert(kSummaryLabel.size() == 5);
static_assert(kManifestLabel.size() == 9);

// Sealed blob: magic, nonce, then the AEAD ciphertext of (flag byte, body) and its tag.
inline constexpr std::string_view kBlobMagic = "TB1";
inline constexpr size_t kNonceSize = 24;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kBlobHeaderSize = 3 + kNonceSize;                // magic + nonce
inline constexpr size_t kBlobOverhead = kBlobHeaderSize + 1 + kTagSize;  // the empty blob
inline constexpr uint8_t kFlagPlain = 0;
inline constexpr uint8_t kFlagZstd = 1;
// Content of this many bytes or fewer is never compressed.
inline constexpr size_t kCompressAbove = 64;

static_assert(kBlobOverhead == 44);

// Content-defined chunking with a gear hash.
inline constexpr std::string_view kGearSeed = "TNXgear";
inline constexpr size_t kMinCut = 524288;           // a cut ends a chunk only from here on
inline constexpr size_t kHashStart = kMinCut - 64;  // where the hash starts in every chunk
inline constexpr uint64_t kCutMask = 0x1FFFFF;
inline constexpr size_t kMaxChunk = 8 << 20;

}  // namespace tarn::backup::format
