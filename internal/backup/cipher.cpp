/*
 * Names, seals and opens blobs with two subkeys derived from one backup key, one for ids and one
 * for encryption. A blob is the magic, the nonce, the encrypted payload and the tag; the payload
 * is a flag byte and then the content, plain or as a zstd frame. Sealing ends in SealPayload and
 * opening begins in OpenPayloadInPlace, both working in the given buffer. The additional string is
 * authenticated but not stored in the blob, so opening needs the one used for sealing.
 */
#include "internal/backup/cipher.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/backup/aead.h"
#include "internal/backup/compress.h"
#include "internal/backup/format.h"
#include "internal/backup/hash.h"
#include "internal/base/random.h"

namespace tarn::backup {
namespace {

// Sealing and opening copy nonce.size() bytes, while the payload's place comes from the format's
// constants; the two must agree.
static_assert(std::tuple_size_v<AeadNonce> == format::kNonceSize);

// HKDF-Expand (RFC 5869) with SHA-256 for one block of output: T(1) = HMAC(PRK, info | 0x01).
// The key itself is the pseudorandom key; there is no extract step.
KeyBytes Expand(const KeyBytes& prk, std::string_view info) {
  base::Bytes message(info.begin(), info.end());
  message.push_back(0x01);
  return HmacSha256(prk, message);
}

[[noreturn]] void RandomFailed(const base::Error& err) {
  std::fprintf(stderr, "backup: the random source failed: %s\n", err.Text().c_str());
  std::abort();
}

// Ends the process instead of returning an error: a nonce repeated under one key breaks the
// encryption, so nothing may be sealed with a buffer left unfilled. NewKey, which seals nothing,
// reports the failure to its caller.
void MustRandom(std::span<uint8_t> out) {
  if (auto r = base::RandomBytes(out); !r) RandomFailed(r.error());
}

}  // namespace

// This is the whole secret, in the form ParseKey reads back, so it does not belong in logs or
// messages.
std::string Key::String() const { return base::HexEncode(bytes_); }

backup::Cipher Key::Cipher() const { return backup::Cipher(*this); }

base::Result<Key> NewKey() {
  KeyBytes bytes{};
  if (auto r = base::RandomBytes(bytes); !r) return base::Fail(r.error());
  return Key(bytes);
}

base::Result<Key> ParseKey(std::string_view text) {
  auto raw = base::HexDecode(text);
  if (!raw || raw->size() != 32) {
    // Bad digits and a wrong length get the same message, which does not repeat the text, as that
    // may be nearly a real key.
    return base::Fail(base::Error("backup key must be 64 hex characters"));
  }
  KeyBytes bytes{};
  std::memcpy(bytes.data(), raw->data(), bytes.size());
  return Key(bytes);
}

// Existing stores depend on both labels: a different id label would give known content new names,
// and a different encryption label would leave the blobs already sealed impossible to open.
Cipher::Cipher(const Key& key)
    : id_key_(Expand(key.Bytes(), format::kChunkIDLabel)),
      aead_key_(Expand(key.Bytes(), format::kEncryptionLabel)) {}

Cipher::~Cipher() {
  // Unlike a plain memset before the end of an object's life, sodium_memzero is not optimised
  // away.
  sodium_memzero(id_key_.data(), id_key_.size());
  sodium_memzero(aead_key_.data(), aead_key_.size());
}

std::string Cipher::ID(base::ByteView content) const { return base::HexEncode(RawID(content)); }

// Equal content gets equal ids under one key, which is what lets a chunk be found by name and
// checked after opening. Being keyed, an id cannot be worked out from the content alone.
Digest Cipher::RawID(base::ByteView content) const { return HmacSha256(id_key_, content); }

base::Result<base::Bytes> Cipher::Seal(base::ByteView content, std::string_view additional) const {
  Nonce nonce{};
  MustRandom(nonce);
  return SealWithNonce(content, additional, nonce);
}

// The content must already stand at kBlobHeaderSize + 1, with n + kBlobOverhead bytes of buffer in
// all. The result is the blob's length, which is smaller than the buffer when the content was
// compressed.
base::Result<size_t> Cipher::SealInPlace(std::span<uint8_t> buffer, size_t n,
                                         std::string_view additional) const {
  Nonce nonce{};
  MustRandom(nonce);
  return SealInPlaceWithNonce(buffer, n, additional, nonce);
}

// The blob is the one buffer: the content is copied behind the flag byte once (no buffer is
// filled with zeros first), then sealed in place.
base::Result<base::Bytes> Cipher::SealWithNonce(base::ByteView content, std::string_view additional,
                                                const Nonce& nonce) const {
  base::Bytes blob;
  // Reserved in full, so that neither the insert nor the second resize moves the content.
  blob.reserve(format::kBlobOverhead + content.size());
  blob.resize(format::kBlobHeaderSize + 1);
  blob.insert(blob.end(), content.begin(), content.end());
  blob.resize(format::kBlobOverhead + content.size());
  auto size = SealInPlaceWithNonce(blob, content.size(), additional, nonce);
  if (!size) return base::Fail(size.error());
  blob.resize(*size);
  return blob;
}

// The frame is made in a buffer of its own and copied over the content when it is worth
// keeping: shorter than nine tenths of the content. zstd gets all the room behind the flag
// byte, since a tighter bound would change the frames it makes.
base::Result<size_t> Cipher::SealInPlaceWithNonce(std::span<uint8_t> buffer, size_t n,
                                                  std::string_view additional,
                                                  const Nonce& nonce) const {
  uint8_t* payload = buffer.data() + format::kBlobHeaderSize;
  size_t payload_size = 1 + n;
  payload[0] = format::kFlagPlain;
  if (n > format::kCompressAbove) {
    const size_t room = n + format::kTagSize;
    // Chunks reuse one buffer per thread; anything larger (a manifest) gets its own.
    thread_local base::Bytes chunk_frames;
    base::Bytes large_frame;
    base::Bytes& frames = n <= format::kMaxChunk ? chunk_frames : large_frame;
    if (frames.size() < room) frames.resize(room);
    auto frame = CompressInto({payload + 1, n}, {frames.data(), room});
    // Content of 1,000,000 bytes is stored as a frame of up to 899,999 bytes; at 900,000 it stays
    // plain. A failed compression is no error either, since the content behind the flag byte is
    // still untouched.
    if (frame && *frame < 9 * n / 10) {
      payload[0] = format::kFlagZstd;
      std::memcpy(payload + 1, frames.data(), *frame);
      payload_size = 1 + *frame;
    }
  }
  return SealPayload(buffer, payload_size, additional, nonce);
}

base::Result<size_t> Cipher::SealFrameInPlace(std::span<uint8_t> buffer, size_t frame_size,
                                              std::string_view additional) const {
  if (buffer.size() < format::kBlobOverhead + frame_size) {
    return base::Fail(base::Error("seal: the buffer has no room for the tag"));
  }
  Nonce nonce{};
  MustRandom(nonce);
  // The caller has put a finished zstd frame behind this byte; the flag makes OpenInPlace
  // decompress it.
  buffer[format::kBlobHeaderSize] = format::kFlagZstd;
  return SealPayload(buffer, 1 + frame_size, additional, nonce);
}

base::Result<size_t> Cipher::SealPayload(std::span<uint8_t> buffer, size_t payload_size,
                                         std::string_view additional, const Nonce& nonce) const {
  uint8_t* payload = buffer.data() + format::kBlobHeaderSize;
  std::memcpy(buffer.data(), format::kBlobMagic.data(), format::kBlobMagic.size());
  std::memcpy(buffer.data() + format::kBlobMagic.size(), nonce.data(), nonce.size());
  // Encrypts where the payload stands, so afterwards the caller's content is gone from the buffer.
  if (auto r = AeadSeal(aead_key_, nonce, base::AsBytes(additional), payload, payload_size); !r) {
    return base::Fail(r.error());
  }
  return format::kBlobHeaderSize + payload_size + format::kTagSize;
}

base::Result<base::Bytes> Cipher::Open(base::ByteView blob, std::string_view additional,
                                       size_t max_content) const {
  // Opening decrypts in place and the caller's blob is read-only, hence a copy. The result is
  // copied again because the view points into one of these two locals.
  base::Bytes work(blob.begin(), blob.end());
  RawBuffer content;
  auto view = OpenInPlace(work, additional, content, max_content);
  if (!view) return base::Fail(view.error());
  return base::Bytes(view->begin(), view->end());
}

// The view points into the blob for plain content and into content_buffer for a zstd frame, so
// both have to stay alive and unchanged while it is used.
base::Result<base::ByteView> Cipher::OpenInPlace(std::span<uint8_t> blob,
                                                 std::string_view additional,
                                                 RawBuffer& content_buffer,
                                                 size_t max_content) const {
  auto payload = OpenPayloadInPlace(blob, additional);
  if (!payload) return base::Fail(payload.error());
  switch (payload->flag) {
    case format::kFlagPlain:
      return payload->body;
    case format::kFlagZstd: {
      auto size = DecompressInto(payload->body, content_buffer, max_content);
      if (!size) return base::Fail(base::Errorf("decompress: {}", size.error()));
      return base::ByteView(content_buffer.data(), *size);
    }
    default:
      return base::Fail(base::Error(ErrUnknownBlobFormat));
  }
}

base::Result<Cipher::Payload> Cipher::OpenPayloadInPlace(std::span<uint8_t> blob,
                                                         std::string_view additional) const {
  // The length comes first: it keeps the subtraction below from wrapping and leaves at least the
  // flag byte. Sealed empty content gives n = 1 and an empty body.
  if (blob.size() < format::kBlobOverhead ||
      std::memcmp(blob.data(), format::kBlobMagic.data(), format::kBlobMagic.size()) != 0) {
    return base::Fail(base::Error(ErrNotBlob));
  }
  AeadNonce nonce;
  std::memcpy(nonce.data(), blob.data() + format::kBlobMagic.size(), nonce.size());
  uint8_t* payload = blob.data() + format::kBlobHeaderSize;
  const size_t n = blob.size() - format::kBlobHeaderSize - format::kTagSize;
  auto verified = AeadOpen(aead_key_, nonce, base::AsBytes(additional), payload, n, payload);
  if (!verified) return base::Fail(verified.error());
  // Decryption ran but the tag did not match: another key, another additional string or altered
  // bytes, which cannot be told apart.
  if (!*verified) return base::Fail(base::Error(ErrCannotDecrypt));
  return Payload{payload[0], base::ByteView(payload + 1, n - 1)};
}

// Gives two digits a byte, so RandomHex(16) is 32 characters long.
std::string RandomHex(size_t n) {
  base::Bytes bytes(n);
  MustRandom(bytes);
  return base::HexEncode(bytes);
}

}  // namespace tarn::backup
