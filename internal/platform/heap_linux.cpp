#include <malloc.h>

#include "internal/platform/heap.h"

namespace tarn::platform {

// Two rather than one: the run's thread and the upload tasks do not all wait on one lock.
constexpr int kHeapPools = 2;

void BoundHeapPools() { mallopt(M_ARENA_MAX, kHeapPools); }

void ReturnFreeHeap() { malloc_trim(0); }

}  // namespace tarn::platform
