// Replaces the global allocation functions of the test program to feed the probe.
#include "alloc_probe_test.h"

#include <cstdlib>
#include <new>

namespace tarn::remote::testing {
namespace {
thread_local bool probing = false;
thread_local AllocCount counted;
}  // namespace

void StartAllocProbe() {
  counted = {};
  probing = true;
}

AllocCount StopAllocProbe() {
  probing = false;
  return counted;
}

void* Allocate(size_t n) {
  // A request is counted before malloc runs, so one that fails and throws still shows.
  if (probing) {
    ++counted.count;
    if (n > counted.largest) counted.largest = n;
  }
  // malloc may return null for zero bytes, which would pass for exhaustion here, so an empty
  // request takes one byte.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace tarn::remote::testing

void* operator new(size_t n) { return tarn::remote::testing::Allocate(n); }
void* operator new[](size_t n) { return tarn::remote::testing::Allocate(n); }
// Allocate gets its memory from malloc, so the delete forms must give it back with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
