/*
 * Turns a byte stream into messages: a header of one type byte and a little-endian length is read
 * and checked against the limit, then the payload is fetched in growing steps. A length of zero
 * skips those steps, so nothing is read after the header.
 */
#include "internal/remote/reader.h"

#include <algorithm>
#include <array>

namespace tarn::remote {
namespace {

// The first step of a payload's buffer; it then doubles up to the announced length.
constexpr size_t kFirstPayloadChunk = 64 << 10;

base::Result<base::Bytes> ReadPayload(base::Stream& stream, size_t length) {
  base::Bytes payload;
  while (payload.size() < length) {
    const size_t got = payload.size();
    // With a length of 200000 the buffer grows to 65536, 131072 and then 200000 bytes, each step
    // filled before the next is reserved.
    const size_t want = std::min(length, std::max(kFirstPayloadChunk, 2 * got));
    payload.reserve(want);  // exactly `want`: resize alone may round the capacity up
    payload.resize(want);
    if (auto r = base::ReadFull(stream, std::span(payload).subspan(got)); !r) {
      // A stream may end exactly between two steps, but the header has already promised more
      // bytes, so this must not look like a normal end.
      if (base::Is(r.error(), base::ErrEndOfStream)) return base::Fail(base::Error(base::ErrUnexpectedEnd));
      return base::Fail(r.error());
    }
  }
  return payload;
}

}  // namespace

base::Result<Message> ReadLimit(base::Stream& stream, uint32_t limit) {
  std::array<uint8_t, kHeaderSize> header;
  if (auto r = base::ReadFull(stream, header); !r) return base::Fail(r.error());
  const uint32_t length = static_cast<uint32_t>(header[1]) | static_cast<uint32_t>(header[2]) << 8 |
                          static_cast<uint32_t>(header[3]) << 16 |
                          static_cast<uint32_t>(header[4]) << 24;
  if (length > limit) {
    return base::Fail(
        base::KindErrorf(ErrMessageTooLarge, "remote: message of {} bytes is too large", length));
  }
  Message m{.type = header[0], .payload = {}};
  auto payload = ReadPayload(stream, length);
  if (!payload) return base::Fail(payload.error());
  m.payload = std::move(*payload);
  return m;
}

base::Result<Message> Read(base::Stream& stream) { return ReadLimit(stream, kMaxMessageSize); }

}  // namespace tarn::remote
