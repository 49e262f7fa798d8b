// The backup key and the sealed blobs made with it. Each device has one 32-byte Key; the
// Cipher built from it names chunks (HMAC-SHA-256 under a derived id key) and seals every
// stored object: "TB1", a fresh random 24-byte nonce, then the XChaCha20-Poly1305 seal of a
// flag byte and the body (the content itself, or one Zstandard frame of it), bound to the
// object's name as additional data, so a store can neither read nor move what it holds.
//
// Key and Cipher are plain values and read-only once built: ID, Seal and Open may run on many
// threads at once over one Cipher.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/backup/format.h"
#include "internal/backup/hash.h"
#include "internal/backup/raw_buffer.h"
#include "internal/base/encoding.h"
#include "internal/base/error.h"

namespace tarn::backup {

inline constexpr base::ErrorKind ErrNotBlob{"not a backup blob"};
inline constexpr base::ErrorKind ErrCannotDecrypt{"cannot decrypt: wrong key or damaged data"};
inline constexpr base::ErrorKind ErrUnknownBlobFormat{"unknown blob format"};

using KeyBytes = std::array<uint8_t, 32>;

class Cipher;

class Key {
 public:
  Key() = default;
  explicit Key(const KeyBytes& bytes) : bytes_(bytes) {}

  // 64 lower-case hexadecimal digits: the form kept in the state file and escrowed.
  std::string String() const;
  // The working record of this key.
  backup::Cipher Cipher() const;
  const KeyBytes& Bytes() const { return bytes_; }
  bool operator==(const Key&) const = default;

 private:
  KeyBytes bytes_{};
};

// A new key from the cryptographic random source.
base::Result<Key> NewKey();
// Reads the text form; either letter case is accepted.
base::Result<Key> ParseKey(std::string_view text);

class Cipher {
 public:
  explicit Cipher(const Key& key);
  ~Cipher();
  Cipher(const Cipher&) = default;
  Cipher& operator=(const Cipher&) = default;

  // The chunk id of the content: HMAC-SHA-256 under the id key, in lower-case hex.
  std::string ID(base::ByteView content) const;
  // The same id as its 32 bytes, for sets of many ids.
  Digest RawID(base::ByteView content) const;
  // The sealed blob of the content under the additional data; an error when the cipher
  // library fails, and then no blob exists. A failing random source stops the process:
  // sealing without a fresh nonce is never an option.
  base::Result<base::Bytes> Seal(base::ByteView content, std::string_view additional) const;
  // Seals n bytes of content that stand in the buffer where a blob holds them (behind
  // format::kBlobHeaderSize + 1 bytes), in a buffer of at least format::kBlobOverhead + n
  // bytes; the blob then fills the buffer's front and its length is returned. The same blob as
  // Seal, without its allocation and copy: the hot path of a backup run.
  base::Result<size_t> SealInPlace(std::span<uint8_t> buffer, size_t n,
                                   std::string_view additional) const;
  // Seals a blob whose payload is a Zstandard frame of the content that the caller made in
  // place (behind format::kBlobHeaderSize + 1 bytes of the buffer, frame_size bytes, and
  // format::kTagSize bytes of room behind it): content too large to hold twice is compressed
  // piece by piece. The blob's length; it opens as Seal's would.
  base::Result<size_t> SealFrameInPlace(std::span<uint8_t> buffer, size_t frame_size,
                                        std::string_view additional) const;
  // The content of a blob sealed under the same key and additional data; never a part of it.
  // Compressed content opens to at most max_content bytes (by default the largest chunk).
  base::Result<base::Bytes> Open(base::ByteView blob, std::string_view additional,
                                 size_t max_content = format::kMaxChunk) const;
  // Opens the blob where it stands (the payload is decrypted in place, so the blob is gone);
  // compressed content goes into `content_buffer`, which grows as needed.
  // The content: a view into one of the two, valid while neither changes. The same content
  // as Open, without its allocations and copies: the hot path of a restore.
  base::Result<base::ByteView> OpenInPlace(std::span<uint8_t> blob, std::string_view additional,
                                           RawBuffer& content_buffer,
                                           size_t max_content = format::kMaxChunk) const;
  // As OpenInPlace, but compressed content stays a frame, for content too large to hold
  // whole (a manifest decoded as it is decompressed): the payload's flag byte
  // (format::kFlagPlain or kFlagZstd, anything else for the caller to refuse) and its body,
  // the content or its frame, a view into the blob.
  struct Payload {
    uint8_t flag = 0;
    base::ByteView body;
  };
  base::Result<Payload> OpenPayloadInPlace(std::span<uint8_t> blob,
                                           std::string_view additional) const;

 private:
  friend struct CipherTestAccess;
  using Nonce = std::array<uint8_t, 24>;
  base::Result<base::Bytes> SealWithNonce(base::ByteView content, std::string_view additional,
                                          const Nonce& nonce) const;
  base::Result<size_t> SealInPlaceWithNonce(std::span<uint8_t> buffer, size_t n,
                                            std::string_view additional, const Nonce& nonce) const;
  // Writes the header and seals the payload (flag byte and body) that stands behind it.
  base::Result<size_t> SealPayload(std::span<uint8_t> buffer, size_t payload_size,
                                   std::string_view additional, const Nonce& nonce) const;

  KeyBytes id_key_{};
  KeyBytes aead_key_{};
};

// n bytes from the cryptographic random source as 2n lower-case hex digits. A failing random
// source stops the process.
std::string RandomHex(size_t n);

}  // namespace tarn::backup
