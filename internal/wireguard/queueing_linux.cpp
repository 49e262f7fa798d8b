// The buffer space of the element pools: anonymous memory reserved without backing, so idle
// elements cost address space only.
#include <sys/mman.h>

#include <new>

#include "internal/wireguard/queueing.h"

namespace tarn::wireguard {

uint8_t* ReserveBufferSpace(size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<uint8_t*>(p);
}

void ReleaseBufferSpace(uint8_t* space, size_t bytes) { ::munmap(space, bytes); }

}  // namespace tarn::wireguard
