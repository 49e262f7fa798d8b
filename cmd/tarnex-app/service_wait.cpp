/*
 * Polls an address until the program listening there belongs to an account that may run the
 * service, with one ownership lookup per attempt.
 */
#include <thread>

#include "cmd/tarnex-app/app_options.h"
#include "internal/platform/account.h"
#include "internal/platform/socket_owner.h"

namespace tarn::app {

Listener WhoListens(const std::string& address, std::chrono::milliseconds limit) {
  auto owner = platform::ListenerAccount(address, limit);
  // Only a missing listener gives kNone; when the lookup fails for another reason the answer is
  // kOther, so an unknown owner never passes for the service.
  if (!owner) return base::Is(owner.error(), platform::ErrNoListener) ? Listener::kNone
                                                                     : Listener::kOther;
  return platform::MayBeTheService(*owner) ? Listener::kService : Listener::kOther;
}

bool WaitForService(const std::string& address, int attempts, std::chrono::milliseconds limit,
                    std::chrono::milliseconds pause) {
  for (int i = 0; i < attempts; ++i) {
    if (WhoListens(address, limit) == Listener::kService) return true;
    std::this_thread::sleep_for(pause);
  }
  return false;
}

}  // namespace tarn::app
