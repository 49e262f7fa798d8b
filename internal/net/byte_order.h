// Fields of raw packets in network byte order: reading and writing 16- and 32-bit values at
// an offset. Plain functions on caller-owned bytes; the caller checks the length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarn::net {

inline uint16_t Get16(std::span<const uint8_t> b, size_t at) {
  return uint16_t(b[at] << 8 | b[at + 1]);
}
inline uint32_t Get32(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
inline void Put16(std::span<uint8_t> b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}
inline void Put32(std::span<uint8_t> b, size_t at, uint32_t v) {
  Put16(b, at, uint16_t(v >> 16));
  Put16(b, at + 2, uint16_t(v));
}

}  // namespace tarn::net
