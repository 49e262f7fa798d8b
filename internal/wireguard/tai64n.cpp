/*
 * Splits a time into whole seconds and nanoseconds and packs both big-endian.
 */
#include "internal/wireguard/tai64n.h"

namespace tarn::wireguard {

Timestamp Tai64n(base::Time t) {
  using namespace std::chrono;
  constexpr uint64_t kTai64Base = (uint64_t(1) << 62) + 10;
  const auto since = t.time_since_epoch();
  const int64_t secs = duration_cast<seconds>(since).count();
  // Clearing the low 24 bits turns 20,000,000 into 16,777,216, so two calls within about 16.8 ms
  // can give equal labels.
  const uint32_t nanos =
      uint32_t(duration_cast<nanoseconds>(since - seconds(secs)).count()) & ~uint32_t(0xffffff);
  const uint64_t label = kTai64Base + uint64_t(secs);
  Timestamp out;
  for (int i = 0; i < 8; ++i) out[i] = uint8_t(label >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = uint8_t(nanos >> (24 - 8 * i));
  return out;
}

}  // namespace tarn::wireguard
