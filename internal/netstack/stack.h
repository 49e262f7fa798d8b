// The one lwIP stack of the process. It starts on first use with its own thread; every call
// into lwIP holds the core lock, and lwIP runs its callbacks with that lock held. The lock is
// not recursive, so nothing reached from an lwIP callback may take it again.
//
// Lock order: the core lock comes before every other lock of this package. A name ending in
// Locked (InjectLocked, AbortLocked, ...) is called with the core lock held; the suffix names
// no other lock anywhere in the package.
#pragma once

namespace tarn::netstack::detail {

// Starts the stack once; later calls return at once. Safe from any thread.
void StartStack();

// Holds the core lock for its lifetime (starting the stack first).
class CoreLock {
 public:
  CoreLock();
  ~CoreLock();
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
};

}  // namespace tarn::netstack::detail
