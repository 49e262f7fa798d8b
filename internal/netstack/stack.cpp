/*
 * Starts lwIP's thread once and wraps its core lock in a scope object that ensures the start.
 */
#include "internal/netstack/stack.h"

#include <mutex>

extern "C" {
#include "lwip/sys.h"
#include "lwip/tcpip.h"
}

namespace tarn::netstack::detail {

void StartStack() {
  static std::once_flag once;
  std::call_once(once, [] {
    sys_sem_t started;
    sys_sem_new(&started, 0);
    tcpip_init([](void* sem) { sys_sem_signal(static_cast<sys_sem_t*>(sem)); }, &started);
    // The callback signals a semaphore on this frame, so returning earlier would leave it
    // dangling.
    sys_sem_wait(&started);
    sys_sem_free(&started);
  });
}

CoreLock::CoreLock() {
  StartStack();
  LOCK_TCPIP_CORE();
}

CoreLock::~CoreLock() { UNLOCK_TCPIP_CORE(); }

}  // namespace tarn::netstack::detail
