// The cryptographic random source.
#pragma once

#include <cstdint>
#include <span>

#include "internal/base/error.h"

namespace tarn::base {

// Fills out with random bytes from the kernel; fails only when the kernel refuses.
Result<void> RandomBytes(std::span<uint8_t> out);

}  // namespace tarn::base
