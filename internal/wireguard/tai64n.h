// TAI64N timestamps, which an initiation carries so its responder can refuse replays: 8
// bytes of seconds with the TAI64 offset and 4 bytes of nanoseconds, both big-endian, so the
// byte order is the time order.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "internal/base/time.h"

namespace tarn::wireguard {

using Timestamp = std::array<uint8_t, 12>;

// The time as a TAI64N label. The nanoseconds are rounded down to a multiple of 2^24, so a
// label does not reveal exactly when the local clock read it.
Timestamp Tai64n(base::Time t);

inline bool After(const Timestamp& a, const Timestamp& b) {
  return std::memcmp(a.data(), b.data(), a.size()) > 0;
}

}  // namespace tarn::wireguard
