// SHA-256 and HMAC-SHA-256 for the backup format: the gear table, sub-key derivation and chunk
// ids. Backed by OpenSSL, whose SHA-256 uses the CPU's SHA instructions (bench/backup compares
// it with libsodium's on chunk-sized inputs). Where OpenSSL does not offer SHA-256 (a
// restricted configuration) or a call of it fails, libsodium computes the same digest: a
// digest is never made of anything but the data. Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "internal/base/encoding.h"

namespace tarn::backup {

using Digest = std::array<uint8_t, 32>;
static_assert(sizeof(Digest) == 32);  // lists of them are written out as they lie

Digest Sha256(base::ByteView data);
Digest HmacSha256(base::ByteView key, base::ByteView data);

// For sets of digests: their first bytes are as good a hash as any.
struct DigestHash {
  size_t operator()(const Digest& d) const {
    size_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

}  // namespace tarn::backup
