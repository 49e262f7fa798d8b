// How long a server waits for what a caller sends. A request's headers must be in within a
// fixed time; a body may take longer the larger it is, but must come at least at a pace that
// no real link is slower than, so that a caller trickling a byte now and then holds its
// connection only for a bounded time.
#pragma once

#include <chrono>
#include <cstdint>

#include "internal/base/time.h"

namespace tarn::httpserve {

inline constexpr base::Duration kHeaderTimeLimit = std::chrono::seconds(30);
inline constexpr base::Duration kBodyTimeBase = std::chrono::seconds(30);
inline constexpr uint64_t kSlowestBodyRate = 64 << 10;  // bytes per second

// The time a body of `bytes` may take to arrive.
inline base::Duration BodyTimeLimit(uint64_t bytes) {
  return kBodyTimeBase + std::chrono::seconds(bytes / kSlowestBodyRate);
}

}  // namespace tarn::httpserve
