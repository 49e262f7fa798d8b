// Counts the heap allocations that the calling thread makes between Start and Stop, and the
// largest one, so tests can check what a call allocates.
#pragma once

#include <cstddef>

namespace tarn::remote::testing {

struct AllocCount {
  size_t count = 0;
  size_t largest = 0;
};

void StartAllocProbe();
AllocCount StopAllocProbe();

}  // namespace tarn::remote::testing
