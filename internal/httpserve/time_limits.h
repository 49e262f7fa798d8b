// How long a server waits for what a caller sends, and for a caller to take an answer. A
// request's headers must be in within a fixed time. A body, and an answer on its way out, must
// move at a pace that no real link is slower than: some bytes within a grace from its start,
// and from then on a rate on average, so that a caller that trickles a byte now and then is
// cut soon, whatever length it announced, while one that keeps the pace may take as long as
// its size needs.
#pragma once

#include <chrono>
#include <cstdint>

#include "internal/base/time.h"

namespace tarn::httpserve {

struct Pace {
  base::Duration grace;
  uint64_t bytes_per_second = 1;

  // How long a transfer may have taken by the time `moved` bytes of it have gone.
  base::Duration Allowed(uint64_t moved) const {
    return grace + std::chrono::microseconds(moved * 1'000'000 / bytes_per_second);
  }
};

inline constexpr base::Duration kHeaderTimeLimit = std::chrono::seconds(30);
inline constexpr Pace kBodyPace{.grace = std::chrono::seconds(30), .bytes_per_second = 64 << 10};

}  // namespace tarn::httpserve
