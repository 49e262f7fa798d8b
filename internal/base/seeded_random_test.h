// For tests and benchmarks: bytes that look random (they neither compress nor repeat) and are
// the same on every run for the same seed, so that a failure can be run again.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>

#include "internal/base/encoding.h"

namespace tarn::base::testing {

inline Bytes SeededRandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 gen(seed);
  Bytes out(n);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t v = gen();
    std::memcpy(out.data() + i, &v, 8);
  }
  for (const uint64_t v = gen(); i < n; ++i) out[i] = static_cast<uint8_t>(v >> (8 * (i % 8)));
  return out;
}

}  // namespace tarn::base::testing
