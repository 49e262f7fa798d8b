// The four message formats on the wire, with their sizes and field offsets. All integers are
// little-endian. Plain data; no behaviour.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "internal/wireguard/crypto.h"

namespace tarn::wireguard {

// The structs below are read and written in place on little-endian hosts only.
static_assert(std::endian::native == std::endian::little);

enum MessageType : uint32_t {
  kMessageInitiation = 1,
  kMessageResponse = 2,
  kMessageCookieReply = 3,
  kMessageTransport = 4,
};

inline constexpr size_t kTimestampLen = 12;

#pragma pack(push, 1)
struct MessageInitiation {
  uint32_t type;
  uint32_t sender;
  uint8_t ephemeral[kKeyLen];
  uint8_t encrypted_static[kKeyLen + kTagLen];
  uint8_t encrypted_timestamp[kTimestampLen + kTagLen];
  uint8_t mac1[kMacLen];
  uint8_t mac2[kMacLen];
};

struct MessageResponse {
  uint32_t type;
  uint32_t sender;
  uint32_t receiver;
  uint8_t ephemeral[kKeyLen];
  uint8_t encrypted_nothing[kTagLen];
  uint8_t mac1[kMacLen];
  uint8_t mac2[kMacLen];
};

struct MessageCookieReply {
  uint32_t type;
  uint32_t receiver;
  uint8_t nonce[kXNonceLen];
  uint8_t encrypted_cookie[kMacLen + kTagLen];
};
#pragma pack(pop)

static_assert(sizeof(MessageInitiation) == 148);
static_assert(sizeof(MessageResponse) == 92);
static_assert(sizeof(MessageCookieReply) == 64);

// Transport data: type, receiver index, counter, then the sealed packet.
inline constexpr size_t kTransportHeaderSize = 16;
inline constexpr size_t kTransportReceiverOffset = 4;
inline constexpr size_t kTransportCounterOffset = 8;
inline constexpr size_t kMinTransportSize = kTransportHeaderSize + kTagLen;

inline uint32_t LoadLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t LoadLE64(const uint8_t* p) {
  return uint64_t(LoadLE32(p)) | uint64_t(LoadLE32(p + 4)) << 32;
}
inline void StoreLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void StoreLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

// The wire type of a datagram (the first byte, with three zero bytes after it); 0 when it is
// none of the four.
inline uint32_t MessageTypeOf(const uint8_t* p, size_t n) {
  if (n < 4) return 0;
  uint32_t t = LoadLE32(p);
  switch (t) {
    case kMessageInitiation:
      return n == sizeof(MessageInitiation) ? t : 0;
    case kMessageResponse:
      return n == sizeof(MessageResponse) ? t : 0;
    case kMessageCookieReply:
      return n == sizeof(MessageCookieReply) ? t : 0;
    case kMessageTransport:
      return n >= kMinTransportSize ? t : 0;
    default:
      return 0;
  }
}

}  // namespace tarn::wireguard
