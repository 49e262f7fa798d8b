// For tests: random bytes in Base64, as the vault's keys and sealed blobs travel, with a first
// byte of the test's choice where it tells two values apart.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/base/encoding.h"
#include "internal/base/random.h"

namespace tarn::controlserver::testing {

inline std::string RandomB64(size_t n, uint8_t first = 0) {
  base::Bytes b(n);
  EXPECT_TRUE(base::RandomBytes(b));
  if (first != 0) b[0] = first;
  return base::Base64Encode(b);
}

}  // namespace tarn::controlserver::testing
