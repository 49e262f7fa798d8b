// The anonymous registration task: while the PC has no identity in anonymous mode, register
// it without an account so that it gets a Tarn ID, retrying with growing pauses for as long
// as the daemon runs and nobody logs in.
#include <chrono>

#include "internal/client/daemon.h"
#include "internal/client/register.h"
#include "internal/control/tarn_id.h"

namespace tarn::client {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kFirstPause = 5s;
constexpr base::Duration kLastDoubling = 300s;
constexpr base::Duration kRegisterLimit = 30s;

// The pause before the next attempt: the first attempt goes at once, then 5 s, doubling up
// to 320 s.
base::Duration NextAnonWait(base::Duration wait) {
  if (wait < kFirstPause) return kFirstPause;
  if (wait < kLastDoubling) return wait * 2;
  return wait;
}

}  // namespace

void Daemon::StartAnonLoop() {
  StartDaemonTask("tarn id", [self = shared_from_this()] { self->AnonLoop(); });
}

void Daemon::AnonLoop() {
  const base::Context done = DaemonContext();
  base::Duration wait{0};
  for (;;) {
    if (!cfg_.clock->Sleep(done, wait)) return;
    wait = NextAnonWait(wait);

    std::unique_lock lifecycle(life_);
    if (StatePointer()) return;  // somebody logged in meanwhile
    Config anon = cfg_;
    anon.server_url = DefaultServerURL();
    auto [attempt, end_attempt] = base::WithTimeout(done, kRegisterLimit, *cfg_.clock);
    auto registered = RegisterAnonymous(attempt, unsaved_, anon);
    end_attempt();
    KeepUnsavedLocked(registered);
    if (!registered) {
      // The status says why no Tarn ID comes of it.
      if (base::Is(registered.error(), ErrStateNotSaved)) SetError(registered.error());
      lifecycle.unlock();
      cfg_.LogWarningf("tarn id: {}", registered.error());
      continue;
    }
    const std::string tarn_id = registered->tarn_id;
    MakeCurrent(std::make_shared<State>(std::move(*registered)));
    cfg_.Logf("this PC's Tarn ID is {}; nobody is logged in yet", control::FormatTarnID(tarn_id));
    if (auto r = UpLocked(); !r) cfg_.LogErrorf("up: {}", r.error());
    return;
  }
}

}  // namespace tarn::client
